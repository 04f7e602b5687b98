// The table's records as a restore reads them back (SessionStore::readRecord). The
// input: a port; a mode; then either a record's 64 bytes as they are, or an owner that
// writeRecord writes, followed by changes to the written bytes (offset, bits), as a
// kill -9 in the middle of a write or a stray write would leave them.
// Checked: what is read back is whole (an IPv4 or IPv6 client of its full size) and is
// what was written, its count of openings too; a record changed after its write is
// refused; the neighbours of a record read as empty; no read past the table, whose last
// port is read every time.

#include <sys/socket.h>

#include <vector>

#include "fuzz/fuzz.hpp"
#include "fuzz/store_owner.hpp"
#include "relay/session_store.hpp"

namespace {

using relay::SessionStore;

constexpr std::size_t kRecordBytes = SessionStore::kTableSize / 65536;

// The table as the memory file holds it: exactly its size, so that a read past the
// last record is caught.
std::vector<unsigned char>& table() {
  static std::vector<unsigned char> t(SessionStore::kTableSize);
  return t;
}

using fuzz::same;
using fuzz::whole;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  auto& t = table();
  const auto port = input.next<std::uint16_t>();
  unsigned char* const record = t.data() + std::size_t{port} * kRecordBytes;
  const bool raw = (input.next<std::uint8_t>() & 1) != 0;
  std::optional<SessionStore::Owner> written;
  std::uint32_t opened = 0;
  bool changed = false;
  if (raw) {
    input.take(record, kRecordBytes);
  } else {
    SessionStore::Owner owner;
    const std::size_t clientLen = input.next<std::uint8_t>() % (sizeof(sockaddr_in6) + 1);
    unsigned char client[sizeof(sockaddr_in6)];
    input.take(client, sizeof client);
    owner.client = platform::SocketAddress::fromSockaddr(reinterpret_cast<const sockaddr*>(client),
                                                         static_cast<socklen_t>(clientLen));
    input.take(&owner.local.ip, sizeof owner.local.ip);
    owner.local.interface = input.next<std::uint32_t>();
    owner.local.known = (input.next<std::uint8_t>() & 1) != 0;
    opened = input.next<std::uint32_t>();
    SessionStore::writeRecord(t.data(), port, &owner, opened);
    written = owner;
    unsigned char before[kRecordBytes];
    std::memcpy(before, record, sizeof before);
    while (input.left() >= 2) {
      const std::size_t offset = input.next<std::uint8_t>() % kRecordBytes;
      record[offset] ^= input.next<std::uint8_t>();
    }
    changed = std::memcmp(before, record, sizeof before) != 0;
  }

  std::uint32_t openedBack = 0;
  const std::optional<SessionStore::Owner> back =
      SessionStore::readRecord(t.data(), port, &openedBack);
  if (back) {
    FUZZ_CHECK(whole(back->client));
  }
  if (written && !changed) {
    FUZZ_CHECK(back.has_value() == whole(written->client));
    FUZZ_CHECK(!back || same(*back, *written));
    FUZZ_CHECK(!back || openedBack == opened);
  }
  if (changed) {
    FUZZ_CHECK(!back);
  }
  for (const int neighbour : {port - 1, port + 1, 65535}) {
    if (neighbour >= 0 && neighbour <= 65535 && neighbour != port) {
      FUZZ_CHECK(!SessionStore::readRecord(t.data(), static_cast<std::uint16_t>(neighbour)));
    }
  }
  // A cleared record is empty.
  SessionStore::writeRecord(t.data(), port, nullptr);
  FUZZ_CHECK(!SessionStore::readRecord(t.data(), port));
  std::memset(record, 0, kRecordBytes);
  return 0;
}
