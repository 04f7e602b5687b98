#pragma once

#include <net/if.h>
#include <netinet/in.h>

#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace platform {

// A snapshot of the host's own addresses and of the broadcast addresses of its IPv4
// networks, IPv4 in IPv4-mapped form, as the system listed them when it was read.
class LocalAddresses {
 public:
  bool isOwn(const in6_addr& a) const noexcept;
  bool isBroadcast(const in6_addr& a) const noexcept;

 private:
  friend class LocalAddressReader;

  std::vector<in6_addr> own_;
  std::vector<in6_addr> broadcast_;
};

// Reads the host's address list without netlink (the IPv4 interface ioctls and
// /proc/self/net/if_inet6), so that a service confined to the Internet and local
// address families can read it too. The socket for the ioctls and the IPv6 list stay
// open from the first read on, and each read goes through them again: a read needs no
// new descriptor, so it still works when the process has none left.
class LocalAddressReader {
 public:
  LocalAddressReader() = default;
  ~LocalAddressReader();
  LocalAddressReader(const LocalAddressReader&) = delete;
  LocalAddressReader& operator=(const LocalAddressReader&) = delete;

  // The current list; on failure the error, and an empty list. What could not be
  // opened yet is opened again at the next read.
  LocalAddresses read(Error& err);

  // What the system's lists say, added to into. IPv4: the entries that SIOCGIFCONF
  // listed, and ask, which gives the kernel's answer to a request about one of them
  // (false where there is none). IPv6: the text of /proc/self/net/if_inet6.
  using Ask = std::function<bool(unsigned long request, const ifreq& entry, ifreq& answer)>;
  static void addIpv4(std::span<const ifreq> entries, const Ask& ask, LocalAddresses& into);
  static void addIpv6(std::string_view list, LocalAddresses& into);

 private:
  Error readIpv4(LocalAddresses& into);
  Error readIpv6(LocalAddresses& into);

  int ipv4Fd_ = -1;
  int ipv6Fd_ = -1;
  bool noIpv4_ = false;  // the host has no IPv4
  bool noIpv6_ = false;  // the kernel has IPv6 off
};

}  // namespace platform
