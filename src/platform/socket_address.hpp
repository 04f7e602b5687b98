#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

namespace platform {

// An IP address, port and scope in binary, IPv4 in its IPv4-mapped IPv6 form: equal
// exactly when the addresses' texts are equal, and made without a system call.
struct AddressKey {
  std::array<std::uint8_t, 16> ip{};
  std::uint16_t port = 0;
  std::uint32_t scope = 0;

  friend bool operator==(const AddressKey&, const AddressKey&) = default;
};

struct AddressKeyHash {
  std::size_t operator()(const AddressKey& k) const noexcept {
    std::uint64_t hi;
    std::uint64_t lo;
    std::memcpy(&hi, k.ip.data(), 8);
    std::memcpy(&lo, k.ip.data() + 8, 8);
    std::uint64_t h = (hi * 0x9E3779B97F4A7C15ULL) ^ lo;
    h = (h ^ (static_cast<std::uint64_t>(k.port) << 32 | k.scope)) * 0xC2B2AE3D27D4EB4FULL;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};

// An IPv4 or IPv6 datagram address with port and, for IPv6, scope.
class SocketAddress {
 public:
  // Longest text: "[" 39 hex chars "%" zone (interface name or 10 digits) "]:" 5 digits.
  static constexpr std::size_t kMaxTextLength = 1 + 39 + 1 + 16 + 2 + 5;
  using TextBuffer = std::array<char, kMaxTextLength + 1>;

  SocketAddress() noexcept;
  static SocketAddress fromSockaddr(const sockaddr* sa, socklen_t len) noexcept;
  static SocketAddress ipv4(std::uint32_t hostOrderAddress, std::uint16_t port) noexcept;
  static SocketAddress ipv6(const in6_addr& address, std::uint16_t port,
                            std::uint32_t scopeId = 0) noexcept;

  sockaddr* data() noexcept { return &storage_.sa; }
  const sockaddr* data() const noexcept { return &storage_.sa; }
  socklen_t size() const noexcept { return length_; }
  // The capacity for a system call to fill in; then setSize() with what it wrote.
  static constexpr socklen_t capacity() noexcept { return sizeof(Storage); }
  void setSize(socklen_t length) noexcept { length_ = length; }

  int family() const noexcept { return storage_.sa.sa_family; }
  std::uint16_t port() const noexcept;
  void setPort(std::uint16_t port) noexcept;
  // The address in IPv6 form, IPv4 as IPv4-mapped; its scope (0 for IPv4).
  in6_addr ip6() const noexcept;
  std::uint32_t scope() const noexcept;
  AddressKey key() const noexcept;

  // The address as text: "192.0.2.7:53" for IPv4 (IPv4-mapped IPv6 included),
  // "[2001:db8::1]:53" for IPv6 in RFC 5952 form, "[fe80::1%eth0]:53" with a zone.
  // Writes into buf without allocating and returns a view of it.
  std::string_view format(TextBuffer& buf) const;
  std::string text() const;

 private:
  // IP addresses only: 28 bytes, not the 128 of a sockaddr_storage, as every session
  // holds one.
  union Storage {
    sockaddr sa;
    sockaddr_in in;
    sockaddr_in6 in6;
  };
  Storage storage_;
  socklen_t length_;
};

// The IPv4 address of an IPv4-mapped IPv6 address, in network order.
inline std::uint32_t mappedIpv4(const in6_addr& a) noexcept {
  std::uint32_t v4;
  std::memcpy(&v4, a.s6_addr + 12, 4);
  return v4;
}

// The RFC 5952 text of an IPv6 address without brackets, zone or port; an IPv4-mapped
// address is written in its dotted IPv4 form. Returns the number of chars written.
std::size_t formatIpv6(const in6_addr& address, char* out);

}  // namespace platform
