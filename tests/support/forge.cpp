/*
 * Sends UDP datagrams under source addresses the host need not hold, and ICMP unreachable reports
 * about a datagram that need not have been sent. Each public function enters the namespace before
 * it opens its socket, since a socket belongs to the network namespace it was made in, and the
 * socket is closed again before the function returns. The two raw senders share one header builder
 * and one checksum, while sendFromForgedSource leaves the headers to the kernel.
 */
#include "support/forge.hpp"

#include <arpa/inet.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "support/netns.hpp"

namespace testsupport {

namespace {

// Adds the bytes as big-endian 16-bit words, folds the carries back in and inverts: ff ff 00 01
// sums to 0x10000, folds to 1 and gives 0xfffe. The result is already in network order, to be
// stored without another htons.
std::uint16_t checksum(const void* data, std::size_t len) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < len; i += 2) {
    sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
  }
  // An odd last byte counts as the high half of a word padded with zero.
  if (len % 2) {
    sum += static_cast<std::uint32_t>(p[len - 1] << 8);
  }
  while (sum >> 16) {
    sum = (sum & 0xffff) + (sum >> 16);
  }
  return htons(static_cast<std::uint16_t>(~sum));
}

// IPv4 and UDP headers for a datagram of payloadLen bytes (UDP checksum 0: none).
std::vector<std::uint8_t> ipv4UdpHeaders(in_addr src, std::uint16_t sport, in_addr dst,
                                         std::uint16_t dport, std::size_t payloadLen) {
  std::vector<std::uint8_t> out(sizeof(iphdr) + sizeof(udphdr));
  iphdr ip{};
  ip.version = 4;
  ip.ihl = 5;
  ip.ttl = 64;
  ip.protocol = IPPROTO_UDP;
  // For 5 bytes of payload this is 20 + 8 + 5 = 33, and udp.len below is 13.
  ip.tot_len = htons(static_cast<std::uint16_t>(out.size() + payloadLen));
  ip.saddr = src.s_addr;
  ip.daddr = dst.s_addr;
  // Summed while check is still zero and after the other fields are set; a later change to the
  // header would make it wrong.
  ip.check = checksum(&ip, sizeof ip);
  udphdr udp{};
  udp.source = htons(sport);
  udp.dest = htons(dport);
  udp.len = htons(static_cast<std::uint16_t>(sizeof udp + payloadLen));
  std::memcpy(out.data(), &ip, sizeof ip);
  std::memcpy(out.data() + sizeof ip, &udp, sizeof udp);
  return out;
}

sockaddr_in ipv4Address(in_addr a) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_addr = a;
  return out;
}

// Sends packet on the raw socket fd to "to", then closes fd.
bool sendAndClose(int fd, const std::vector<std::uint8_t>& packet, in_addr to) {
  const sockaddr_in where = ipv4Address(to);
  const bool ok =
      ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&where),
               sizeof where) == static_cast<ssize_t>(packet.size());
  ::close(fd);
  return ok;
}

}  // namespace

bool sendFromForgedSource(const std::string& ns, const platform::SocketAddress& from,
                          const platform::SocketAddress& to, const std::string& payload) {
  InNamespace inside(ns);
  const int fd = ::socket(from.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  int on = 1;
  // A transparent socket may bind, and send from, an address that is not this host's.
  if (from.family() == AF_INET6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_TRANSPARENT, &on, sizeof on);
  } else {
    ::setsockopt(fd, IPPROTO_IP, IP_TRANSPARENT, &on, sizeof on);
  }
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // When bind is refused nothing is sent, as the datagram would otherwise leave under an address
  // the kernel picks.
  const bool ok = ::bind(fd, from.data(), from.size()) == 0 &&
                  ::sendto(fd, payload.data(), payload.size(), 0, to.data(), to.size()) ==
                      static_cast<ssize_t>(payload.size());
  ::close(fd);
  return ok;
}

bool sendRawIpv4Udp(const std::string& ns, const char* sourceIp, std::uint16_t sourcePort,
                    const char* destinationIp, std::uint16_t destinationPort,
                    const std::string& payload) {
  InNamespace inside(ns);
  in_addr src{};
  in_addr dst{};
  inet_pton(AF_INET, sourceIp, &src);
  inet_pton(AF_INET, destinationIp, &dst);
  std::vector<std::uint8_t> packet =
      ipv4UdpHeaders(src, sourcePort, dst, destinationPort, payload.size());
  packet.insert(packet.end(), payload.begin(), payload.end());
  // With IPPROTO_RAW the packet brings its own IP header, so the source address needs no bind.
  const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  return fd >= 0 && sendAndClose(fd, packet, dst);
}

bool sendIcmpUnreachable(const std::string& ns, const char* from, std::uint8_t code,
                         const platform::SocketAddress& datagramFrom,
                         const platform::SocketAddress& datagramTo) {
  InNamespace inside(ns);
  in_addr src{};
  inet_pton(AF_INET, from, &src);
  const in6_addr origSrc = datagramFrom.ip6();
  const in6_addr origDst = datagramTo.ip6();
  in_addr os{};
  in_addr od{};
  std::memcpy(&os, origSrc.s6_addr + 12, 4);
  std::memcpy(&od, origDst.s6_addr + 12, 4);
  // The message quotes the datagram's IP header and the first 8 bytes after it.
  std::vector<std::uint8_t> quoted =
      ipv4UdpHeaders(os, datagramFrom.port(), od, datagramTo.port(), 8);
  // The ICMP header starts as 8 zero bytes, followed by the 28 quoted ones. The quoted IP header
  // states a length of 36, counting 8 bytes of payload that are not quoted.
  std::vector<std::uint8_t> message(sizeof(icmphdr));
  message.insert(message.end(), quoted.begin(), quoted.end());
  icmphdr icmp{};
  icmp.type = ICMP_DEST_UNREACH;
  icmp.code = code;
  std::memcpy(message.data(), &icmp, sizeof icmp);
  // Covers header and quote while the checksum field is still zero, so type and code must be in
  // place by now.
  const std::uint16_t sum = checksum(message.data(), message.size());
  std::memcpy(message.data() + offsetof(icmphdr, checksum), &sum, sizeof sum);

  // With IPPROTO_ICMP the kernel puts the IP header in front, so the message starts at the ICMP
  // header and its source address comes from the bind below.
  const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) {
    return false;
  }
  // From "from", as a router on the path would send it.
  const sockaddr_in bindTo = ipv4Address(src);
  int on = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_FREEBIND, &on, sizeof on);
  ::bind(fd, reinterpret_cast<const sockaddr*>(&bindTo), sizeof bindTo);
  // Goes to the quoted datagram's source, the host whose socket the quoted addresses and ports
  // identify.
  return sendAndClose(fd, message, os);
}

}  // namespace testsupport
