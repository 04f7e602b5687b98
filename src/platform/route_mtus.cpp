/*
 * Learns over rtnetlink which routes carry an MTU or hop limit of their own, by a full dump
 * (readRouteMtus) or from change notices (RouteChanges). Both hand each datagram they receive to
 * parseRouteMessages, which walks the netlink messages and has parseRoute fill a RouteMtu. The
 * dump drops routes with neither value, while notices pass them on, since a route that lost its
 * MTU is a change too. RouteChanges::open must succeed before wait, as poll skips a negative
 * descriptor and no notice would come.
 */
#include "platform/route_mtus.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

namespace platform {

namespace {

// Big enough for a dump's messages as the kernel fills its buffer (one page or more).
constexpr std::size_t kReceiveBuffer = std::size_t{64} * 1024;
// Room in the kernel for notices while the reader is away: a burst of route changes
// (a routing daemon's table coming in) overflows it, and is then read as lost.
constexpr int kNoticeBuffer = 1 << 20;

// Compares the whole bytes first, then the leftover bits under a mask. length must be at most 128,
// which parseRoute makes sure of.
bool prefixMatches(const in6_addr& a, const in6_addr& b, unsigned length) {
  const unsigned whole = length / 8;
  if (std::memcmp(a.s6_addr, b.s6_addr, whole) != 0) {
    return false;
  }
  const unsigned rest = length % 8;
  // At length 128 whole is 16, so this return also keeps the code below from reading past the
  // address.
  if (rest == 0) {
    return true;
  }
  // The shift leaves the top rest bits set in the low byte: an IPv4 /20 has length 116, so whole
  // is 14, rest is 4, and 0xff00 >> 4 = 0x0ff0 is cut to 0xf0.
  const auto mask = static_cast<std::uint8_t>(0xff00 >> rest);
  return (a.s6_addr[whole] & mask) == (b.s6_addr[whole] & mask);
}

// Netlink's alignment of messages and attributes.
constexpr std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// The attributes in bytes, each as its type and payload, to visit.
template <typename Visit>
void forEachAttribute(std::span<const std::uint8_t> bytes, Visit visit) {
  while (bytes.size() >= sizeof(rtattr)) {
    rtattr a{};
    std::memcpy(&a, bytes.data(), sizeof a);
    // A length below the header's size would wrap the subtraction below, and one past the end
    // would read beyond the span, so either ends the walk.
    if (a.rta_len < sizeof a || a.rta_len > bytes.size()) {
      return;
    }
    visit(a.rta_type, bytes.subspan(sizeof a, a.rta_len - sizeof a));
    // The next attribute starts at a multiple of 4: a length of 6 steps by 8. The last one may
    // come without its padding, hence the min.
    bytes = bytes.subspan(std::min(align4(a.rta_len), bytes.size()));
  }
}

// The caller must have checked that payload holds 4 bytes. The copy avoids a misaligned read; the
// value is in host byte order.
std::uint32_t u32Of(std::span<const std::uint8_t> payload) {
  std::uint32_t v = 0;
  std::memcpy(&v, payload.data(), sizeof v);
  return v;
}

// One RTM_NEWROUTE or RTM_DELROUTE message's route (body: what follows its header).
bool parseRoute(const nlmsghdr& header, std::span<const std::uint8_t> body, RouteMtu& route) {
  if (body.size() < sizeof(rtmsg)) {
    return false;
  }
  rtmsg msg{};
  std::memcpy(&msg, body.data(), sizeof msg);
  if (msg.rtm_family != AF_INET && msg.rtm_family != AF_INET6) {
    return false;
  }
  if ((msg.rtm_flags & RTM_F_CLONED) != 0) {
    return false;  // a cached copy: a path MTU learnt, which the lookup checks itself
  }
  const bool ipv4 = msg.rtm_family == AF_INET;
  // A longer prefix would make prefixMatches read outside the 16 address bytes.
  if (msg.rtm_dst_len > (ipv4 ? 32 : 128)) {
    return false;
  }
  route = RouteMtu{};
  route.family = msg.rtm_family;
  // A default route carries no RTA_DST, so an IPv4 one stays at this bare mapped prefix with
  // length 96 and covers every IPv4 address.
  if (ipv4) {
    route.prefix.s6_addr[10] = 0xff;
    route.prefix.s6_addr[11] = 0xff;
  }
  route.prefixLength = msg.rtm_dst_len + (ipv4 ? 96u : 0u);
  // This field has 8 bits; an RTA_TABLE attribute, where present, replaces it below with the full
  // 32-bit table number.
  route.table = msg.rtm_table;
  route.removed = header.nlmsg_type == RTM_DELROUTE;
  route.replaced = (header.nlmsg_flags & NLM_F_REPLACE) != 0;
  const std::size_t addressSize = ipv4 ? 4 : 16;
  forEachAttribute(
      body.subspan(std::min(align4(sizeof msg), body.size())),
      [&](unsigned type, std::span<const std::uint8_t> payload) {
        if (type == RTA_DST && payload.size() == addressSize) {
          std::memcpy(route.prefix.s6_addr + (ipv4 ? 12 : 0), payload.data(), addressSize);
        } else if (type == RTA_TABLE && payload.size() == sizeof(std::uint32_t)) {
          route.table = u32Of(payload);
        } else if (type == RTA_METRICS) {
          forEachAttribute(payload, [&](unsigned metric, std::span<const std::uint8_t> value) {
            if (value.size() != sizeof(std::uint32_t)) {
              return;
            }
            if (metric == RTAX_MTU) {
              route.mtu = u32Of(value);
            } else if (metric == RTAX_HOPLIMIT) {
              route.hopLimit = u32Of(value);
            }
          });
        }
      });
  return true;
}

int routeSocket() { return ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE); }

Error dumpFamily(int fd, unsigned char family, std::uint32_t seq, std::vector<RouteMtu>& out) {
  struct {
    nlmsghdr header;
    rtmsg msg;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = seq;
  request.msg.rtm_family = family;
  if (::send(fd, &request, request.header.nlmsg_len, 0) < 0) {
    return systemError("send RTM_GETROUTE", errno);
  }
  std::vector<std::uint8_t> buffer(kReceiveBuffer);
  std::vector<RouteMtu> routes;
  // A dump may take several datagrams; parseRouteMessages sets done at its NLMSG_DONE.
  for (bool done = false; !done;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return systemError("recv RTM_GETROUTE", errno);
    }
    if (Error err = parseRouteMessages({buffer.data(), static_cast<std::size_t>(n)}, routes, done);
        err) {
      return err;
    }
  }
  // out is touched just here, after the whole dump was read, so a failed dump adds nothing to it.
  for (const RouteMtu& r : routes) {
    if (r.mtu != 0 || r.hopLimit != 0) {
      out.push_back(r);
    }
  }
  return Error();
}

}  // namespace

bool RouteMtu::covers(const in6_addr& address) const noexcept {
  // An IPv6 route (::/0 too) leads to no IPv4 destination, nor the other way round.
  return (IN6_IS_ADDR_V4MAPPED(&address) != 0) == (family == AF_INET) &&
         prefixMatches(prefix, address, prefixLength);
}

// The MTU and hop limit are left out of the comparison, so a notice with new values still matches
// the route as it was known before.
bool RouteMtu::sameRoute(const RouteMtu& other) const noexcept {
  return family == other.family && table == other.table && prefixLength == other.prefixLength &&
         std::memcmp(&prefix, &other.prefix, sizeof prefix) == 0;
}

// Routes parsed before an error stay in into. done is set but never cleared here, so the caller
// starts it at false.
Error parseRouteMessages(std::span<const std::uint8_t> bytes, std::vector<RouteMtu>& into,
                         bool& done) {
  while (bytes.size() >= sizeof(nlmsghdr)) {
    nlmsghdr h{};
    std::memcpy(&h, bytes.data(), sizeof h);
    if (h.nlmsg_len < sizeof h || h.nlmsg_len > bytes.size()) {
      return Error();  // cut short: nothing more to read in it
    }
    const std::span<const std::uint8_t> body = bytes.subspan(sizeof h, h.nlmsg_len - sizeof h);
    // Stepping on before the type is looked at lets each continue below go straight to the next
    // message.
    bytes = bytes.subspan(std::min(align4(h.nlmsg_len), bytes.size()));
    if (h.nlmsg_type == NLMSG_DONE) {
      done = true;
      return Error();
    }
    if (h.nlmsg_type == NLMSG_ERROR) {
      int code = EPROTO;
      if (body.size() >= sizeof(nlmsgerr)) {
        nlmsgerr e{};
        std::memcpy(&e, body.data(), sizeof e);
        // A negative errno, or 0 for an acknowledgement; anything else is no answer
        // netlink gives (and INT_MIN has no negation).
        code = e.error == 0 ? 0 : (e.error < 0 && e.error > -4096 ? -e.error : EPROTO);
      }
      if (code == 0) {
        continue;  // an acknowledgement
      }
      return systemError("netlink route messages", code);
    }
    // EAGAIN is the code that makes readRouteMtus start the dump over.
    if ((h.nlmsg_flags & NLM_F_DUMP_INTR) != 0) {
      return Error(EAGAIN, "netlink route dump: interrupted by a change");
    }
    if (h.nlmsg_type != RTM_NEWROUTE && h.nlmsg_type != RTM_DELROUTE) {
      continue;
    }
    RouteMtu route;
    if (parseRoute(h, body, route)) {
      into.push_back(route);
    }
  }
  return Error();
}

Error readRouteMtus(std::vector<RouteMtu>& out) {
  const int fd = routeSocket();
  if (fd < 0) {
    return systemError("socket AF_NETLINK", errno);
  }
  Error err;
  // A dump that a change interrupted is taken again; a few times at most.
  for (int attempt = 0; attempt < 4; ++attempt) {
    // Drops the IPv4 routes of an attempt whose IPv6 dump was interrupted, which would otherwise
    // appear twice.
    out.clear();
    err = dumpFamily(fd, AF_INET, 1 + 2 * static_cast<std::uint32_t>(attempt), out);
    if (!err) {
      err = dumpFamily(fd, AF_INET6, 2 + 2 * static_cast<std::uint32_t>(attempt), out);
    }
    // Other errors end the loop at once; after a fourth interruption the caller gets the EAGAIN.
    if (!err || err.code() != EAGAIN) {
      break;
    }
  }
  ::close(fd);
  return err;
}

RouteChanges::~RouteChanges() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

Error RouteChanges::open() {
  fd_ = routeSocket();
  if (fd_ < 0) {
    return systemError("socket AF_NETLINK", errno);
  }
  const int size = kNoticeBuffer;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);  // a wish: less is fine
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  // Group n is bit n - 1 of this mask: the IPv4 route group, 7, gives 0x40, and the IPv6 one, 11,
  // gives 0x400.
  local.nl_groups = (1u << (RTNLGRP_IPV4_ROUTE - 1)) | (1u << (RTNLGRP_IPV6_ROUTE - 1));
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return systemError("bind RTNLGRP_IPV4_ROUTE, RTNLGRP_IPV6_ROUTE", errno);
  }
  return Error();
}

// lost and woken are only ever set to true here, so the caller clears them between calls. A signal
// ends the wait early, without notices and without an error.
Error RouteChanges::wait(int wake, std::chrono::milliseconds timeout, std::vector<RouteMtu>& into,
                         bool& lost, bool& woken) {
  std::array<pollfd, 2> fds{{{fd_, POLLIN, 0}, {wake, POLLIN, 0}}};
  // poll takes a negative timeout as no limit, so one is raised to 0; a count too big for int is
  // cut to its maximum.
  const int ready = ::poll(
      fds.data(), fds.size(),
      static_cast<int>(std::clamp<long long>(timeout.count(), 0, std::numeric_limits<int>::max())));
  if (ready < 0) {
    return errno == EINTR ? Error() : systemError("poll", errno);
  }
  // wake goes first, and notices already queued stay in the socket for the next call. The eventfd
  // is not read here: until the caller drains it, wait keeps returning at once.
  if (fds[1].revents != 0) {
    woken = true;
    return Error();
  }
  if (fds[0].revents == 0) {
    return Error();  // the time passed: no notices
  }
  std::vector<std::uint8_t> buffer(kReceiveBuffer);
  // Reads until the queue is empty, so one call takes a whole burst. The socket itself is
  // blocking, hence MSG_DONTWAIT.
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == ENOBUFS) {
        // The notices still queued remain readable after an overflow, so reading goes on.
        lost = true;
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return Error();
      }
      return systemError("recv route notices", errno);
    }
    bool done = false;
    if (Error err = parseRouteMessages({buffer.data(), static_cast<std::size_t>(n)}, into, done);
        err) {
      return err;
    }
  }
}

}  // namespace platform
