#pragma once

#include <netinet/in.h>

#include <vector>

#include "platform/error.hpp"

namespace platform {

// A snapshot of the host's own addresses and of the broadcast addresses of its IPv4
// networks, IPv4 in IPv4-mapped form, as the system lists them now. Read without
// netlink (the IPv4 interface ioctls and /proc/self/net/if_inet6), so that a service
// confined to the Internet and local address families can read it too.
class LocalAddresses {
 public:
  // The current list; on failure the error, and an empty list.
  static LocalAddresses read(Error& err);

  bool isOwn(const in6_addr& a) const noexcept;
  bool isBroadcast(const in6_addr& a) const noexcept;

 private:
  Error readIpv4();
  Error readIpv6();

  std::vector<in6_addr> own_;
  std::vector<in6_addr> broadcast_;
};

}  // namespace platform
