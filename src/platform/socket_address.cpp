/*
 * Builds, reads and prints IPv4 and IPv6 socket addresses kept in one storage, where the family
 * decides which view of it is used. Ports and IPv4 addresses lie there in network byte order and
 * are converted on the way in and out. ip6 gives both families one 16-byte form, on which key
 * builds, so an IPv4 address and its IPv4-mapped twin with the same port and no scope get equal
 * keys. format prints those two alike as well.
 */
#include "platform/socket_address.hpp"

#include <arpa/inet.h>
#include <net/if.h>

#include <cstdio>
#include <cstring>

namespace platform {

namespace {

// b holds the address in network order. out needs up to 16 bytes: 15 characters and the
// terminating zero, which the returned length leaves out.
std::size_t formatIpv4(const std::uint8_t* b, char* out) {
  return static_cast<std::size_t>(std::sprintf(out, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]));
}

bool isIpv4Mapped(const in6_addr& a) { return IN6_IS_ADDR_V4MAPPED(&a); }

}  // namespace

// Returns the length without the terminating zero, so a caller can go on writing at out plus that
// length. An IPv4-mapped address comes out as a plain dotted quad; the longest text, eight full
// groups, takes 39 characters and the zero.
std::size_t formatIpv6(const in6_addr& address, char* out) {
  const std::uint8_t* b = address.s6_addr;
  if (isIpv4Mapped(address)) {
    return formatIpv4(b + 12, out);
  }
  std::uint16_t groups[8];
  for (std::size_t i = 0; i < 8; ++i) {
    groups[i] = static_cast<std::uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  }
  // The longest run of two or more zero groups, the first of equal runs, becomes "::".
  int bestStart = -1;
  // Starting at 1 keeps a single zero group from being shortened, as a run must be longer than
  // this to count.
  int bestLength = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) {
      ++j;
    }
    if (j - i > bestLength) {
      bestStart = i;
      bestLength = j - i;
    }
    i = j;
  }
  char* p = out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      *p++ = ':';
      *p++ = ':';
      // One less than the run, since the loop's own ++i adds the last step.
      i += bestLength - 1;
      continue;
    }
    // The group after the run needs no colon, "::" having supplied it: 1:2:0:0:0:0:0:3 has its run
    // at 2 with length 5, so group 7 follows directly, giving 1:2::3. Without a run the sum is -1
    // + 1 = 0, which i > 0 already excludes.
    if (i > 0 && i != bestStart + bestLength) {
      *p++ = ':';
    }
    p += std::sprintf(p, "%x", groups[i]);
  }
  *p = '\0';
  return static_cast<std::size_t>(p - out);
}

SocketAddress::SocketAddress() noexcept : storage_{}, length_(0) {}

// sa must have len readable bytes. A longer address is cut to the storage's size, so the copy
// cannot overrun it.
SocketAddress SocketAddress::fromSockaddr(const sockaddr* sa, socklen_t len) noexcept {
  SocketAddress a;
  if (len > sizeof a.storage_) {
    len = sizeof a.storage_;
  }
  std::memcpy(&a.storage_, sa, len);
  a.length_ = len;
  return a;
}

// The address is taken in host order: 0x7f000001 stands for 127.0.0.1.
SocketAddress SocketAddress::ipv4(std::uint32_t hostOrderAddress, std::uint16_t port) noexcept {
  SocketAddress a;
  sockaddr_in* in = &a.storage_.in;
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = htonl(hostOrderAddress);
  in->sin_port = htons(port);
  a.length_ = sizeof(sockaddr_in);
  return a;
}

SocketAddress SocketAddress::ipv6(const in6_addr& address, std::uint16_t port,
                                  std::uint32_t scopeId) noexcept {
  SocketAddress a;
  sockaddr_in6* in6 = &a.storage_.in6;
  in6->sin6_family = AF_INET6;
  in6->sin6_addr = address;
  in6->sin6_port = htons(port);
  in6->sin6_scope_id = scopeId;
  a.length_ = sizeof(sockaddr_in6);
  return a;
}

std::uint16_t SocketAddress::port() const noexcept {
  if (family() == AF_INET) {
    return ntohs(storage_.in.sin_port);
  }
  if (family() == AF_INET6) {
    return ntohs(storage_.in6.sin6_port);
  }
  return 0;
}

// A family other than these two gives the all-zero address.
in6_addr SocketAddress::ip6() const noexcept {
  if (family() == AF_INET6) {
    return storage_.in6.sin6_addr;
  }
  in6_addr a{};
  if (family() == AF_INET) {
    a.s6_addr[10] = 0xff;
    a.s6_addr[11] = 0xff;
    std::memcpy(a.s6_addr + 12, &storage_.in.sin_addr, 4);
  }
  return a;
}

std::uint32_t SocketAddress::scope() const noexcept {
  return family() == AF_INET6 ? storage_.in6.sin6_scope_id : 0;
}

AddressKey SocketAddress::key() const noexcept {
  AddressKey k;
  const in6_addr a = ip6();
  std::memcpy(k.ip.data(), a.s6_addr, 16);
  k.port = port();
  k.scope = scope();
  return k;
}

void SocketAddress::setPort(std::uint16_t port) noexcept {
  if (family() == AF_INET) {
    storage_.in.sin_port = htons(port);
  } else if (family() == AF_INET6) {
    storage_.in6.sin6_port = htons(port);
  }
}

// The returned view points into buf, so it holds only until buf is reused or destroyed.
std::string_view SocketAddress::format(TextBuffer& buf) const {
  char* out = buf.data();
  char* p = out;
  if (family() == AF_INET) {
    const sockaddr_in* in = &storage_.in;
    p += formatIpv4(reinterpret_cast<const std::uint8_t*>(&in->sin_addr.s_addr), p);
  } else if (family() == AF_INET6) {
    const sockaddr_in6* in6 = &storage_.in6;
    // Printed without brackets, so that an IPv4 peer reads the same whichever family of socket
    // reported it.
    if (isIpv4Mapped(in6->sin6_addr)) {
      p += formatIpv6(in6->sin6_addr, p);
    } else {
      *p++ = '[';
      p += formatIpv6(in6->sin6_addr, p);
      if (in6->sin6_scope_id != 0) {
        *p++ = '%';
        char name[IF_NAMESIZE];
        // An interface that no longer exists has no name; its number is printed instead.
        if (::if_indextoname(in6->sin6_scope_id, name) != nullptr) {
          p += std::sprintf(p, "%s", name);
        } else {
          p += std::sprintf(p, "%u", in6->sin6_scope_id);
        }
      }
      *p++ = ']';
    }
  } else {
    // Not an IP address; never a sender of a datagram socket of this program.
    return std::string_view(out, static_cast<std::size_t>(std::sprintf(out, "?")));
  }
  p += std::sprintf(p, ":%u", port());
  return std::string_view(out, static_cast<std::size_t>(p - out));
}

// Copies the text out, because buf ends with this call.
std::string SocketAddress::text() const {
  TextBuffer buf;
  return std::string(format(buf));
}

}  // namespace platform
