#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/error.hpp"

namespace platform {

// A route as the kernel's routing tables hold it, as far as its MTU and hop limit go:
// where it leads (IPv4 in IPv4-mapped form, the prefix length counted in that form
// too), its table, and the MTU and hop limit of its own (`ip route ... mtu N hoplimit
// H`; 0: none, the device's or the system's default holds).
struct RouteMtu {
  int family = AF_INET6;  // AF_INET or AF_INET6
  in6_addr prefix{};
  unsigned prefixLength = 0;  // 96 + n for an IPv4 /n
  std::uint32_t table = 0;
  std::uint32_t mtu = 0;
  std::uint32_t hopLimit = 0;
  // As a change notice: the route went (else it came or changed), and whether it took
  // another's place (a replace, whose notice does not say what it replaced).
  bool removed = false;
  bool replaced = false;

  bool covers(const in6_addr& address) const noexcept;
  bool sameRoute(const RouteMtu& other) const noexcept;
};

// The routes of every table of both families that have an MTU or a hop limit of their
// own, read over netlink (rtnetlink's dump).
Error readRouteMtus(std::vector<RouteMtu>& out);

// What netlink's route messages in bytes say, added to into: the routes (their MTUs and
// hop limits, 0 where none), each change a notice; cached copies (a learnt path MTU) are left out.
// done: the dump's end was among them.
Error parseRouteMessages(std::span<const std::uint8_t> bytes, std::vector<RouteMtu>& into,
                         bool& done);

// The kernel's notices of route changes, both families (RTNLGRP_IPV4_ROUTE and
// RTNLGRP_IPV6_ROUTE), on a netlink socket of their own.
class RouteChanges {
 public:
  RouteChanges() = default;
  ~RouteChanges();
  RouteChanges(const RouteChanges&) = delete;
  RouteChanges& operator=(const RouteChanges&) = delete;

  Error open();
  // Waits until notices come, wake is readable (an eventfd: then returns at once, woken
  // true) or timeout has passed (then with none). lost: the kernel dropped notices that
  // did not fit (ENOBUFS), so what changed is not all in into.
  Error wait(int wake, std::chrono::milliseconds timeout, std::vector<RouteMtu>& into, bool& lost,
             bool& woken);

 private:
  int fd_ = -1;
};

}  // namespace platform
