#pragma once

#include <cstdint>
#include <string>

#include "platform/socket_address.hpp"

namespace testsupport {

// Datagrams and ICMP messages that a stranger on the path could send, made inside a
// namespace with root's rights (raw and transparent sockets). Each returns false when
// the system refused to send.

// A UDP datagram from any unicast source address and port, even one not on this host.
bool sendFromForgedSource(const std::string& ns, const platform::SocketAddress& from,
                          const platform::SocketAddress& to, const std::string& payload);

// An IPv4 UDP datagram with a hand-made header, for sources no socket may bind: port 0,
// broadcast, multicast and unspecified addresses.
bool sendRawIpv4Udp(const std::string& ns, const char* sourceIp, std::uint16_t sourcePort,
                    const char* destinationIp, std::uint16_t destinationPort,
                    const std::string& payload);

// An ICMP "destination unreachable" message with the given code, sent from "from" to
// the host of a datagram's source, about a datagram that went from "datagramFrom" to
// "datagramTo": the report that a connected socket of that datagram takes as an error.
bool sendIcmpUnreachable(const std::string& ns, const char* from, std::uint8_t code,
                         const platform::SocketAddress& datagramFrom,
                         const platform::SocketAddress& datagramTo);

}  // namespace testsupport
