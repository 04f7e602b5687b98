#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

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

  sockaddr* data() noexcept { return reinterpret_cast<sockaddr*>(&storage_); }
  const sockaddr* data() const noexcept { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t size() const noexcept { return length_; }
  // The capacity for a system call to fill in; then setSize() with what it wrote.
  static constexpr socklen_t capacity() noexcept { return sizeof(sockaddr_storage); }
  void setSize(socklen_t length) noexcept { length_ = length; }

  int family() const noexcept { return storage_.ss_family; }
  std::uint16_t port() const noexcept;
  void setPort(std::uint16_t port) noexcept;

  // The address as text: "192.0.2.7:53" for IPv4 (IPv4-mapped IPv6 included),
  // "[2001:db8::1]:53" for IPv6 in RFC 5952 form, "[fe80::1%eth0]:53" with a zone.
  // Writes into buf without allocating and returns a view of it.
  std::string_view format(TextBuffer& buf) const;
  std::string text() const;

 private:
  sockaddr_storage storage_;
  socklen_t length_;
};

// The RFC 5952 text of an IPv6 address without brackets, zone or port; an IPv4-mapped
// address is written in its dotted IPv4 form. Returns the number of chars written.
std::size_t formatIpv6(const in6_addr& address, char* out);

}  // namespace platform
