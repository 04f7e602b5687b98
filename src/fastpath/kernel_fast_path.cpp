#include "fastpath/kernel_fast_path.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "fastpath/fast_path_layout.h"
#include "platform/hop_limits.hpp"
#include "platform/logger.hpp"
#include "relay/session.hpp"

namespace fastpath {

namespace {

platform::TimePoint fromBootNanoseconds(std::uint64_t ns) {
  return platform::TimePoint(std::chrono::nanoseconds(static_cast<std::int64_t>(ns)));
}

// What stands for the routes while they cannot be read: every destination at the
// least MTU that a route of its family may have (IPv4's 68, IPv6's 1280), so that the
// kernel carries nothing that a route might refuse.
std::vector<platform::RouteMtu> unknownRoutes() {
  platform::RouteMtu ipv4;
  ipv4.family = AF_INET;
  ipv4.prefix.s6_addr[10] = 0xff;
  ipv4.prefix.s6_addr[11] = 0xff;
  ipv4.prefixLength = 96;
  ipv4.mtu = 68;
  platform::RouteMtu ipv6;
  ipv6.family = AF_INET6;
  ipv6.mtu = 1280;
  return {ipv4, ipv6};
}

// Whether notices may change what the routes' own MTUs or hop limits say: a route with
// one came or went, or a route of those known with one was replaced (by one without) or
// removed. Most route changes are none of these (a routing daemon's churn), and cost
// nothing.
bool changesMtus(const std::vector<platform::RouteMtu>& notices,
                 const std::vector<platform::RouteMtu>& known) {
  return std::any_of(notices.begin(), notices.end(), [&](const platform::RouteMtu& n) {
    return n.mtu != 0 || n.hopLimit != 0 ||
           ((n.removed || n.replaced) &&
            std::any_of(known.begin(), known.end(),
                        [&](const platform::RouteMtu& k) { return k.sameRoute(n); }));
  });
}

}  // namespace

std::unique_ptr<KernelFastPath> KernelFastPath::start(const platform::SocketAddress& upstream,
                                                      std::uint16_t listenPort,
                                                      platform::Duration recheckEvery,
                                                      platform::Error& why) {
  std::unique_ptr<FastPath> fast = FastPath::start(why);
  if (!fast) {
    return nullptr;
  }
  std::unique_ptr<KernelFastPath> kernel(new KernelFastPath(std::move(fast), upstream, listenPort));
  // The kernel carries only what it can check against the routes' own MTUs: where
  // their notices or their list cannot be had (netlink refused), the sockets carry all.
  // Notices first, so that no change between the two is missed.
  std::vector<platform::RouteMtu> routes;
  kernel->stopWatch_ = ::eventfd(0, EFD_CLOEXEC);
  if (kernel->stopWatch_ < 0) {
    why = platform::systemError("eventfd", errno);
    return nullptr;
  }
  if (platform::Error err = kernel->routeChanges_.open(); err) {
    why = err;
    return nullptr;
  }
  if (platform::Error err = platform::readRouteMtus(routes); err) {
    why = err;
    return nullptr;
  }
  kernel->publishRoutes(std::move(routes));
  kernel->hopLimitsDiffer_.store(platform::ipv6DeviceHopLimitsDiffer());
  kernel->housekeeper_ =
      std::thread([k = kernel.get(), recheckEvery] { k->keepHouse(recheckEvery); });
  return kernel;
}

void KernelFastPath::holdAll() {
  hopLimitsDiffer_.store(platform::ipv6DeviceHopLimitsDiffer(), std::memory_order_relaxed);
  for (std::size_t word = 0; word < inUse_.size(); ++word) {
    for (std::uint64_t bits = inUse_[word].load(std::memory_order_relaxed); bits != 0;
         bits &= bits - 1) {
      const auto slot =
          static_cast<std::uint16_t>(word * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
      fast_->hold(slot, FP_FROM_CLIENT);
      fast_->hold(slot, FP_FROM_UPSTREAM);
    }
  }
}

void KernelFastPath::markInUse(std::uint16_t slot, bool inUse) {
  const std::uint64_t bit = std::uint64_t{1} << (slot % 64);
  std::atomic<std::uint64_t>& word = inUse_[slot / 64];
  if (inUse) {
    word.fetch_or(bit, std::memory_order_relaxed);
  } else {
    word.fetch_and(~bit, std::memory_order_relaxed);
  }
}

KernelFastPath::KernelFastPath(std::unique_ptr<FastPath> fast,
                               const platform::SocketAddress& upstream, std::uint16_t listenPort)
    : fast_(std::move(fast)), upstream_(upstream), listenPort_(listenPort), slots_(FP_SLOTS) {}

KernelFastPath::~KernelFastPath() {
  if (housekeeper_.joinable()) {
    const std::uint64_t one = 1;
    while (::write(stopWatch_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    housekeeper_.join();
  }
  if (stopWatch_ >= 0) {
    ::close(stopWatch_);
  }
}

std::uint16_t KernelFastPath::ceilingFor(const in6_addr& destination) const {
  if (!anyRouteMtu_.load(std::memory_order_acquire)) {
    return 0;  // most hosts: no route has an MTU of its own
  }
  const std::lock_guard<std::mutex> hold(routesLock_);
  std::uint32_t least = 0;
  for (const platform::RouteMtu& r : routeMtus_) {
    if (!r.covers(destination)) {
      continue;
    }
    if (r.hopLimit != 0) {
      // The socket's datagrams may leave with the route's own hop limit, which neither
      // it nor the program's route lookup tells: the sockets carry the direction.
      return kCarryNone;
    }
    if (r.mtu != 0 && (least == 0 || r.mtu < least)) {
      least = r.mtu;
    }
  }
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(least, 0xffff));
}

void KernelFastPath::publishRoutes(std::vector<platform::RouteMtu> routes) {
  {
    const std::lock_guard<std::mutex> hold(routesLock_);
    routeMtus_ = std::move(routes);
    anyRouteMtu_.store(!routeMtus_.empty(), std::memory_order_release);
  }
  // The routes before their generation: a worker that sees the new generation reads
  // these routes or later ones.
  fast_->setRouteGeneration(fast_->routeGeneration() + 1);
}

void KernelFastPath::followRoutes(const relay::session& sess) {
  const auto slot = static_cast<std::uint16_t>(sess.kernel.slot);
  const std::uint32_t generation = fast_->routeGeneration();
  if (fast_->routeGenerationOf(slot) == generation) {
    return;
  }
  fast_->setCeilings(slot, ceilingFor(upstream_.ip6()), ceilingFor(sess.clientAddr.ip6()),
                     generation);
}

void KernelFastPath::keepHouse(platform::Duration recheckEvery) {
  // The program runs before netfilter: a rule added while a session runs (a ban, an
  // output drop) would never see the datagrams that the kernel carries. So every
  // period each carried direction is held: its next datagram goes up through the
  // host's rules as on the socket path, and the relay lets the kernel carry it again
  // only once that datagram has reached the relay and been sent on. A direction whose
  // datagrams the host no longer delivers or sends stays on the socket path. Between
  // two, the routes' notices are followed.
  std::vector<platform::RouteMtu> known;
  {
    const std::lock_guard<std::mutex> hold(routesLock_);
    known = routeMtus_;
  }
  platform::TimePoint nextRecheck = platform::BootClock::now() + recheckEvery;
  for (;;) {
    std::vector<platform::RouteMtu> notices;
    bool lost = false;
    bool stopped = false;
    const auto untilRecheck =
        std::chrono::ceil<std::chrono::milliseconds>(nextRecheck - platform::BootClock::now());
    if (platform::Error err = routeChanges_.wait(stopWatch_, untilRecheck, notices, lost, stopped);
        err) {
      platform::logError("Route notice error: %v", err.text());
      lost = true;
      std::this_thread::sleep_for(std::chrono::seconds(1));  // no loop of failures
    }
    if (stopped) {
      return;
    }
    if (lost || changesMtus(notices, known)) {
      std::vector<platform::RouteMtu> routes;
      if (platform::Error err = platform::readRouteMtus(routes); err) {
        platform::logError("Route MTU error: %v", err.text());
        routes = unknownRoutes();
        // Read again at the next notice; until then nothing long is carried.
      }
      known = routes;
      publishRoutes(std::move(routes));
    }
    if (const platform::TimePoint now = platform::BootClock::now(); now >= nextRecheck) {
      holdAll();
      nextRecheck = now + recheckEvery;
    }
  }
}

Flow KernelFastPath::flowOf(const relay::session& sess) const {
  Flow flow;
  flow.client = sess.clientAddr;
  const SlotAddresses& slot = slots_[static_cast<std::size_t>(sess.kernel.slot)];
  flow.relayAddress = slot.relay;
  flow.relayPort = listenPort_;
  flow.sessionLocal =
      platform::SocketAddress::ipv6(slot.local, static_cast<std::uint16_t>(sess.kernel.slot), 0);
  flow.upstream = upstream_;
  return flow;
}

void KernelFastPath::sessionOpened(relay::session& sess, bool restored) {
  if (!sess.localAddr.known) {
    return;  // where replies leave from is the system's choice: the sockets carry them
  }
  Flow flow;
  flow.client = sess.clientAddr;
  flow.relayAddress = sess.localAddr.ip;
  flow.relayPort = listenPort_;
  flow.sessionLocal = sess.serverConn.localAddress();
  sess.ownPort = flow.sessionLocal.port();  // the store keys its record by it
  flow.upstream = upstream_;
  const Sent sent = sentBy(sess.serverConn, false);
  applySent(flow, sent);
  flow.toClientTtl = replyHopLimit(sess, sent);
  // The generation before the routes read for it (see publishRoutes).
  flow.routeGeneration = fast_->routeGeneration();
  flow.toUpstreamMaxIpLen = ceilingFor(upstream_.ip6());
  flow.toClientMaxIpLen = ceilingFor(sess.clientAddr.ip6());
  const std::uint16_t slot = flow.sessionLocal.port();
  if (slot == 0 || !fast_->add(flow, restored)) {
    return;
  }
  slots_[slot] = {flow.relayAddress, flow.sessionLocal.ip6(), sent, !restored, flow.toClientTtl};
  sess.kernel.slot = slot;
  markInUse(slot, true);
}

void KernelFastPath::sessionEnded(relay::session& sess) {
  if (sess.kernel.slot < 0) {
    return;
  }
  markInUse(static_cast<std::uint16_t>(sess.kernel.slot), false);
  fast_->remove(flowOf(sess));
  sess.kernel.slot = -1;
}

void KernelFastPath::clientDatagramTaken(relay::session& sess, std::uint32_t mark, bool sent) {
  if (sess.kernel.slot < 0) {
    return;
  }
  followRoutes(sess);  // before the direction opens again
  const auto slot = static_cast<std::uint16_t>(sess.kernel.slot);
  if (std::exchange(slots_[slot].openingDatagram, false)) {
    // Its mark was given by the client's session before, which may have had the epoch
    // this one was given: if so, a new one, so that none of that session's marks still
    // queued behind it opens this one's direction before its own datagrams were taken.
    if (fast_->takenCount(slot, mark)) {
      fast_->restartFromClient(slot);
    }
    return;
  }
  in6_addr& relayAddress = slots_[slot].relay;
  if (sess.localAddr.known &&
      std::memcmp(&relayAddress, &sess.localAddr.ip, sizeof relayAddress) != 0) {
    // Sent to another of the host's addresses: the datagrams to that one come up here
    // until the kernel's entry follows (waiting again, so they keep their order).
    Flow flow = flowOf(sess);
    fast_->moveClient(flow, sess.localAddr.ip);
    relayAddress = flow.relayAddress;
    return;
  }
  // One that the host refused to send (an output rule) keeps the direction up here.
  if (auto count = fast_->takenCount(slot, mark); count && sent) {
    fast_->openFromClientAfter(slot, *count);
  }
}

KernelFastPath::Sent KernelFastPath::sentBy(const platform::UdpSocket& sock, bool refresh) {
  const std::lock_guard<std::mutex> hold(sentLock_);
  Sent& sent = sent_[sock.family() == AF_INET6 ? 1 : 0];
  const platform::TimePoint now = platform::BootClock::now();
  if (!sent.known || (refresh && now - sent.askedAt >= kSentRefresh)) {
    // The session's socket, connected to the upstream: for IPv6 its route's device's
    // hop limit. The replies leave by the listening socket, made alike (no TOS of its
    // own), with the same defaults: the same fields, but for an IPv6 client-side device
    // whose hop_limit differs from the upstream side's.
    sent.hopLimit = sock.hopLimit();
    sent.fields = sock.sentFields();
    sent.askedAt = now;
    sent.known = true;
  }
  return sent;
}

void KernelFastPath::applySent(Flow& flow, const Sent& sent) {
  flow.toUpstreamTtl = static_cast<std::uint8_t>(sent.hopLimit);
  flow.toClientTtl = static_cast<std::uint8_t>(sent.hopLimit);
  flow.tos = sent.fields.tos;
  flow.dontFragment = sent.fields.dontFragment;
  flow.flowLabels = sent.fields.flowLabels;
}

std::uint8_t KernelFastPath::replyHopLimit(const relay::session& sess, const Sent& sent) const {
  const in6_addr client = sess.clientAddr.ip6();
  if (IN6_IS_ADDR_V4MAPPED(&client) || !hopLimitsDiffer_.load(std::memory_order_relaxed)) {
    return static_cast<std::uint8_t>(sent.hopLimit);  // the one device hop limit, or IPv4's
  }
  const int hopLimit = platform::ipv6HopLimitTowards(client);
  return static_cast<std::uint8_t>(hopLimit > 0 ? hopLimit : sent.hopLimit);
}

void KernelFastPath::followHost(relay::session& sess, bool atSweep) {
  followRoutes(sess);
  const auto slot = static_cast<std::uint16_t>(sess.kernel.slot);
  // The system's defaults followed.
  const Sent sent = sentBy(sess.serverConn, true);
  SlotAddresses& given = slots_[slot];
  const in6_addr client = sess.clientAddr.ip6();
  const bool asked =
      !IN6_IS_ADDR_V4MAPPED(&client) && hopLimitsDiffer_.load(std::memory_order_relaxed);
  // Between sweeps, the replies keep the hop limit their route gave at the last one.
  const std::uint8_t toClient =
      asked && !atSweep ? given.toClientHopLimit : replyHopLimit(sess, sent);
  if (sent.hopLimit != given.sent.hopLimit || sent.fields.tos != given.sent.fields.tos ||
      sent.fields.dontFragment != given.sent.fields.dontFragment ||
      sent.fields.flowLabels != given.sent.fields.flowLabels ||
      toClient != given.toClientHopLimit) {
    Flow flow = flowOf(sess);
    applySent(flow, sent);
    flow.toClientTtl = toClient;
    fast_->updateSent(flow);
    given.sent = sent;
    given.toClientHopLimit = toClient;
  }
}

void KernelFastPath::swept(relay::session& sess) {
  if (sess.kernel.slot >= 0) {
    followHost(sess, true);
  }
}

void KernelFastPath::settle(relay::session& sess, const std::function<bool()>& repliesWait) {
  if (sess.kernel.slot < 0) {
    return;
  }
  followHost(sess, false);  // before the replies' direction opens again
  const auto slot = static_cast<std::uint16_t>(sess.kernel.slot);
  if (fast_->isOpen(slot, FP_FROM_UPSTREAM)) {
    return;
  }
  // The count first, then none seen waiting: every reply counted was then relayed.
  // Where none has gone up since the recheck held the direction, the replies relayed
  // came before it, and the host has not yet been asked about the next one.
  const std::uint32_t passed = fast_->repliesPassedUp(slot);
  if (passed == fast_->heldAt(slot, FP_FROM_UPSTREAM)) {
    return;
  }
  if (!repliesWait()) {
    fast_->openFromUpstreamAfter(slot, passed);
  }
}

platform::TimePoint KernelFastPath::lastFromClient(const relay::session& sess) const {
  return sess.kernel.slot < 0 ? platform::TimePoint()
                              : fromBootNanoseconds(fast_->lastFromClient(
                                    static_cast<std::uint16_t>(sess.kernel.slot)));
}

platform::TimePoint KernelFastPath::lastFromUpstream(const relay::session& sess) const {
  return sess.kernel.slot < 0 ? platform::TimePoint()
                              : fromBootNanoseconds(fast_->lastFromUpstream(
                                    static_cast<std::uint16_t>(sess.kernel.slot)));
}

relay::KernelPath::Totals KernelFastPath::totals() const { return fast_->totals(); }

}  // namespace fastpath
