#pragma once

#include <netinet/in.h>

namespace platform {

// Whether the host's network devices have IPv6 hop limits of their own that differ
// (net.ipv6.conf.DEV.hop_limit): then a datagram's hop limit depends on the device its
// route leaves by, not only on the system's default.
bool ipv6DeviceHopLimitsDiffer();

// The hop limit an unconnected IPv6 socket's datagram to destination leaves with (its
// route's own, else its device's, else the system's), as the kernel gives it to a
// socket connected there; -1 where it cannot be had.
int ipv6HopLimitTowards(const in6_addr& destination);

}  // namespace platform
