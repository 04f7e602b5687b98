/*
 * Builds Ethernet frames that carry UDP over IPv4 or IPv6, byte by byte, and sends them from a
 * device inside a namespace. Frame::bytes makes the UDP part first, as the IP lengths depend on
 * its size, then puts the link and IP headers before it. FrameSender hands the result to a packet
 * socket, which sends it with the headers it already has.
 */
#include "support/frames.hpp"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "support/netns.hpp"

namespace testsupport {

namespace {

void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v & 0xff);
}

}  // namespace

// Returns host order, for put16 to store. An odd last byte is padded with zero: 00 01 f2 adds
// 0x0001 and 0xf200 and gives 0x0dfe.
std::uint16_t internetChecksum(const Bytes& bytes) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    sum += static_cast<std::uint32_t>(bytes[i] << 8 | (i + 1 < bytes.size() ? bytes[i + 1] : 0));
  }
  while (sum >> 16) {
    sum = (sum & 0xffff) + (sum >> 16);
  }
  return static_cast<std::uint16_t>(~sum & 0xffff);
}

Bytes Frame::bytes() const {
  Bytes udp(8);
  put16(udp, 0, sport);
  put16(udp, 2, dport);
  // udpLengthOff shifts only the stated length, not the bytes sent: a 10-byte payload with an
  // offset of 4 states 22.
  put16(udp, 4, static_cast<std::uint16_t>(8 + payload.size() + udpLengthOff));
  udp.insert(udp.end(), payload.begin(), payload.end());
  // The pseudo-header: both addresses, protocol 17 and the UDP length as stated above. One layout
  // serves IPv6 too, since the sum does not depend on the order of the words and zero words add
  // nothing.
  Bytes summed = saddr;
  summed.insert(summed.end(), daddr.begin(), daddr.end());
  summed.insert(summed.end(), {0, 17});
  summed.insert(summed.end(), udp.begin() + 4, udp.begin() + 6);
  summed.insert(summed.end(), udp.begin(), udp.end());
  std::uint16_t check = internetChecksum(summed);
  // In UDP a checksum field of 0 means that there is none, so a computed 0 is sent as 0xffff.
  if (check == 0) {
    check = 0xffff;
  }
  put16(udp, 6, noUdpChecksum ? 0 : static_cast<std::uint16_t>(check ^ udpChecksumFlip));

  Bytes frame(dmac, dmac + 6);
  frame.insert(frame.end(), smac, smac + 6);
  // The tag belongs between the MAC addresses and the EtherType; a vlanTpid of 0 leaves it out.
  if (vlanTpid != 0) {
    frame.insert(
        frame.end(),
        {static_cast<std::uint8_t>(vlanTpid >> 8), static_cast<std::uint8_t>(vlanTpid & 0xff),
         static_cast<std::uint8_t>(vlanTci >> 8), static_cast<std::uint8_t>(vlanTci & 0xff)});
  }
  if (!ipv6) {
    frame.insert(frame.end(), {0x08, 0x00});
    Bytes ip(20);
    // The header length counts 4-byte words: 8 bytes of options give 0x47. Options must be a
    // multiple of 4 and at most 40 bytes, or the count does not fit them.
    ip[0] = static_cast<std::uint8_t>(0x40 | (5 + ipOptions.size() / 4));
    ip[1] = tos;
    put16(ip, 2, static_cast<std::uint16_t>(20 + ipOptions.size() + udp.size() + ipLengthOff));
    put16(ip, 4, id);
    put16(ip, 6, fragment);
    ip[8] = ttl;
    ip[9] = protocol;
    std::memcpy(&ip[12], saddr.data(), 4);
    std::memcpy(&ip[16], daddr.data(), 4);
    ip.insert(ip.end(), ipOptions.begin(), ipOptions.end());
    // Summed once the options are in and while bytes 10 and 11 are still zero.
    put16(ip, 10, static_cast<std::uint16_t>(internetChecksum(ip) ^ ipChecksumFlip));
    frame.insert(frame.end(), ip.begin(), ip.end());
  } else {
    frame.insert(frame.end(), {0x86, 0xdd});
    Bytes chain;
    for (std::size_t i = 0; i < extensions.size(); ++i) {
      Bytes e = extensions[i].bytes;
      // Each header's first byte names what follows it. With extensions of types 0 and 60 before
      // protocol 17, ip[6] is 0, the first extension gets 60 and the second 17.
      e[0] = i + 1 < extensions.size() ? extensions[i + 1].type : protocol;
      chain.insert(chain.end(), e.begin(), e.end());
    }
    Bytes ip(40);
    ip[0] = static_cast<std::uint8_t>(0x60 | tos >> 4);
    // A tos of 0xb8 and a flow label of 0x12345 give the first four bytes 6b 81 23 45.
    ip[1] = static_cast<std::uint8_t>((tos & 0x0f) << 4 | (flowLabel >> 16 & 0x0f));
    put16(ip, 2, static_cast<std::uint16_t>(flowLabel & 0xffff));
    // Unlike the IPv4 total length, this leaves out the 40-byte header but counts the extensions.
    put16(ip, 4, static_cast<std::uint16_t>(chain.size() + udp.size() + ipLengthOff));
    ip[6] = extensions.empty() ? protocol : extensions.front().type;
    ip[7] = ttl;
    std::memcpy(&ip[8], saddr.data(), 16);
    std::memcpy(&ip[24], daddr.data(), 16);
    frame.insert(frame.end(), ip.begin(), ip.end());
    frame.insert(frame.end(), chain.begin(), chain.end());
  }
  frame.insert(frame.end(), udp.begin(), udp.end());
  return frame;
}

Bytes addressBytes(bool ipv6, const std::string& text) {
  Bytes b(ipv6 ? 16 : 4);
  inet_pton(ipv6 ? AF_INET6 : AF_INET, text.c_str(), b.data());
  return b;
}

void linkAddressOf(const std::string& ns, const std::string& device, std::uint8_t mac[6]) {
  const std::string text =
      shOutput("ip netns exec " + ns + " cat /sys/class/net/" + device + "/address");
  // The %x conversions store whole unsigned ints, so they cannot write into mac directly. Output
  // that does not parse gives an all-zero address.
  unsigned v[6]{};
  if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) !=
      6) {
    std::memset(mac, 0, 6);
    return;
  }
  for (int i = 0; i < 6; ++i) {
    mac[i] = static_cast<std::uint8_t>(v[i]);
  }
}

FrameSender::FrameSender(const std::string& ns, const std::string& device) {
  InNamespace inside(ns);
  // The index has a meaning only in this namespace. The socket stays in it too, so send need not
  // enter it again.
  ifindex_ = static_cast<int>(if_nametoindex(device.c_str()));
  // Protocol 0: the socket sends and takes nothing in.
  fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
}

FrameSender::~FrameSender() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

bool FrameSender::send(const Bytes& frame) const {
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_ifindex = ifindex_;
  to.sll_halen = ETH_ALEN;
  // The frame must hold at least its 6-byte destination address, which is read from its start.
  std::memcpy(to.sll_addr, frame.data(), ETH_ALEN);
  return ::sendto(fd_, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                  sizeof to) == static_cast<ssize_t>(frame.size());
}

}  // namespace testsupport
