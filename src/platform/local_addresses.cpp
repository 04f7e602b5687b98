#include "platform/local_addresses.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/socket_address.hpp"

namespace platform {

namespace {

bool contains(const std::vector<in6_addr>& list, const in6_addr& a) {
  return std::any_of(list.begin(), list.end(),
                     [&](const in6_addr& b) { return std::memcmp(&a, &b, sizeof a) == 0; });
}

}  // namespace

LocalAddresses LocalAddresses::read(Error& err) {
  LocalAddresses result;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    err = systemError("getifaddrs", errno);
    return result;
  }
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    const sockaddr* a = i->ifa_addr;
    if (a == nullptr || (a->sa_family != AF_INET && a->sa_family != AF_INET6)) {
      continue;
    }
    const socklen_t len = a->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    result.own_.push_back(SocketAddress::fromSockaddr(a, len).ip6());
    if (a->sa_family != AF_INET || i->ifa_netmask == nullptr) {
      continue;
    }
    // The system treats the top address of a network as its broadcast address whether
    // or not one was configured; a configured one counts too.
    const std::uint32_t ip = reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr;
    const std::uint32_t mask =
        reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr;
    if (ntohl(mask) < 0xfffffffeU) {  // a /31 or /32 has no broadcast address
      result.broadcast_.push_back(SocketAddress::ipv4(ntohl(ip | ~mask), 0).ip6());
    }
    if ((i->ifa_flags & IFF_BROADCAST) != 0 && i->ifa_broadaddr != nullptr) {
      result.broadcast_.push_back(
          SocketAddress::fromSockaddr(i->ifa_broadaddr, sizeof(sockaddr_in)).ip6());
    }
  }
  ::freeifaddrs(list);
  err = Error();
  return result;
}

bool LocalAddresses::isOwn(const in6_addr& a) const noexcept { return contains(own_, a); }

bool LocalAddresses::isBroadcast(const in6_addr& a) const noexcept {
  return contains(broadcast_, a);
}

}  // namespace platform
