#pragma once

#include <netinet/in.h>

#include <vector>

#include "platform/error.hpp"

namespace platform {

// A snapshot of the host's own addresses and of the broadcast addresses of its IPv4
// networks, IPv4 in IPv4-mapped form, as the system lists them now (getifaddrs).
class LocalAddresses {
 public:
  // The current list; on failure the error, and an empty list.
  static LocalAddresses read(Error& err);

  bool isOwn(const in6_addr& a) const noexcept;
  bool isBroadcast(const in6_addr& a) const noexcept;

 private:
  std::vector<in6_addr> own_;
  std::vector<in6_addr> broadcast_;
};

}  // namespace platform
