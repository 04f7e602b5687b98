#pragma once

// Ethernet frames made field by field, and sent onto a link as a host on it would put
// them there (a packet socket): for frames no socket sends (wrong checksums, another
// host's link address, tags, extension headers, options, truncations).
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

using Bytes = std::vector<std::uint8_t>;

// The Internet checksum of bytes (one's complement of their sum), in host order.
std::uint16_t internetChecksum(const Bytes& bytes);

// An IPv6 extension header: its type and its bytes (a multiple of 8; its first byte,
// the next header, is filled in when the frame is made).
struct Extension {
  std::uint8_t type;
  Bytes bytes;
};

// A frame with one UDP datagram: every field that a test changes.
struct Frame {
  bool ipv6 = false;
  std::uint8_t dmac[6]{};
  std::uint8_t smac[6]{};
  std::uint16_t vlanTpid = 0;  // 0: untagged; else an 802.1Q/802.1ad tag with vlanTci
  std::uint16_t vlanTci = 0;
  Bytes saddr, daddr;  // 4 or 16 bytes
  std::uint16_t sport = 0, dport = 0;
  std::uint8_t ttl = 64;
  std::uint8_t tos = 0;               // IPv4 TOS, IPv6 traffic class
  std::uint32_t flowLabel = 0;        // IPv6
  std::uint16_t id = 0x1234;          // IPv4
  std::uint16_t fragment = 0x4000;    // IPv4: DF, no offset
  Bytes ipOptions;                    // IPv4, a multiple of 4 bytes
  std::vector<Extension> extensions;  // IPv6, before UDP
  std::uint8_t protocol = 17;         // what the last header says follows
  Bytes payload;
  bool noUdpChecksum = false;
  std::uint16_t udpChecksumFlip = 0;  // xored into the right checksum
  std::uint16_t ipChecksumFlip = 0;
  int udpLengthOff = 0;  // added to the UDP length field
  int ipLengthOff = 0;   // added to the IPv4 total / IPv6 payload length field

  Bytes bytes() const;
};

// The address bytes of a numeric IPv4 or IPv6 address.
Bytes addressBytes(bool ipv6, const std::string& text);
// A device's link address in a namespace.
void linkAddressOf(const std::string& ns, const std::string& device, std::uint8_t mac[6]);

// A packet socket on a device of a namespace: each frame sent leaves through the
// device as it is, and arrives whole at the other end of its link.
class FrameSender {
 public:
  FrameSender(const std::string& ns, const std::string& device);
  ~FrameSender();
  FrameSender(const FrameSender&) = delete;
  FrameSender& operator=(const FrameSender&) = delete;
  bool ok() const { return fd_ >= 0; }
  bool send(const Bytes& frame) const;

 private:
  int fd_ = -1;
  int ifindex_ = 0;
};

}  // namespace testsupport
