// What the load generator and the echo server put in a datagram, so that each side can
// make and check the other's.
//
// Every datagram: client id (4 bytes), size (4), sequence number (8), then a pattern
// derived from the three. A burst request has kBurstRequest as its size and asks the
// echo server for count replies of size bytes at once, numbered from first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace bench {

constexpr std::size_t kHeader = 16;
constexpr std::uint32_t kBurstRequest = 0xffffffffU;
// The most replies one burst request may ask for.
constexpr std::uint32_t kMaxBurst = 65536;

inline unsigned char patternByte(std::uint32_t client, std::uint64_t seq, std::size_t i) {
  return static_cast<unsigned char>((client * 7 + seq * 13 + i) & 0xff);
}

inline void fill(char* p, std::size_t size, std::uint32_t client, std::uint64_t seq) {
  const auto sz = static_cast<std::uint32_t>(size);
  std::memcpy(p, &client, 4);
  std::memcpy(p + 4, &sz, 4);
  std::memcpy(p + 8, &seq, 8);
  for (std::size_t i = kHeader; i < size; ++i) {
    p[i] = static_cast<char>(patternByte(client, seq, i));
  }
}

struct BurstRequest {
  std::uint32_t client;
  std::uint32_t marker;  // kBurstRequest
  std::uint64_t first;   // sequence number of the first reply
  std::uint32_t count;
  std::uint32_t size;
};
static_assert(sizeof(BurstRequest) == 24);

}  // namespace bench
