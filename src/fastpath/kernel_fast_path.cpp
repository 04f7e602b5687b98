#include "fastpath/kernel_fast_path.hpp"

#include <cstring>

#include "fastpath/fast_path_layout.h"
#include "relay/session.hpp"

namespace fastpath {

namespace {

platform::TimePoint fromBootNanoseconds(std::uint64_t ns) {
  return platform::TimePoint(std::chrono::nanoseconds(static_cast<std::int64_t>(ns)));
}

}  // namespace

std::unique_ptr<KernelFastPath> KernelFastPath::start(const platform::SocketAddress& upstream,
                                                      std::uint16_t listenPort) {
  std::unique_ptr<FastPath> fast = FastPath::start();
  if (!fast) {
    return nullptr;
  }
  return std::unique_ptr<KernelFastPath>(new KernelFastPath(std::move(fast), upstream, listenPort));
}

KernelFastPath::KernelFastPath(std::unique_ptr<FastPath> fast,
                               const platform::SocketAddress& upstream, std::uint16_t listenPort)
    : fast_(std::move(fast)), upstream_(upstream), listenPort_(listenPort), slots_(FP_SLOTS) {}

Flow KernelFastPath::flowOf(const relay::session& sess) const {
  Flow flow;
  flow.client = sess.clientAddr;
  const SlotAddresses& slot = slots_[static_cast<std::size_t>(sess.kernelSlot)];
  flow.relayAddress = slot.relay;
  flow.relayPort = listenPort_;
  flow.sessionLocal =
      platform::SocketAddress::ipv6(slot.local, static_cast<std::uint16_t>(sess.kernelSlot), 0);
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
  int hops = hopLimit_.load(std::memory_order_relaxed);
  if (hops == 0) {
    hops = sess.serverConn.hopLimit();
    hopLimit_.store(hops, std::memory_order_relaxed);
  }
  flow.toUpstreamTtl = static_cast<std::uint8_t>(hops);
  flow.toClientTtl = static_cast<std::uint8_t>(hops);
  const std::uint16_t slot = flow.sessionLocal.port();
  if (slot == 0 || !fast_->add(flow, restored)) {
    return;
  }
  slots_[slot] = {flow.relayAddress, flow.sessionLocal.ip6()};
  sess.kernelSlot = slot;
}

void KernelFastPath::sessionEnded(relay::session& sess) {
  if (sess.kernelSlot < 0) {
    return;
  }
  fast_->remove(flowOf(sess));
  sess.kernelSlot = -1;
}

void KernelFastPath::clientDatagramTaken(relay::session& sess, std::uint32_t mark) {
  if (sess.kernelSlot < 0) {
    return;
  }
  const auto slot = static_cast<std::uint16_t>(sess.kernelSlot);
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
  if (auto count = fast_->takenCount(slot, mark)) {
    fast_->openFromClientAfter(slot, *count);
  }
}

void KernelFastPath::settle(relay::session& sess) {
  if (sess.kernelSlot < 0) {
    return;
  }
  const auto slot = static_cast<std::uint16_t>(sess.kernelSlot);
  if (fast_->isOpen(slot, FP_FROM_UPSTREAM)) {
    return;
  }
  // The count first, then the socket seen empty: every reply counted was then taken.
  const std::uint32_t passed = fast_->repliesPassedUp(slot);
  if (!sess.serverConn.hasWaiting()) {
    fast_->openFromUpstreamAfter(slot, passed);
  }
}

platform::TimePoint KernelFastPath::lastFromClient(const relay::session& sess) const {
  return sess.kernelSlot < 0 ? platform::TimePoint()
                             : fromBootNanoseconds(fast_->lastFromClient(
                                   static_cast<std::uint16_t>(sess.kernelSlot)));
}

platform::TimePoint KernelFastPath::lastFromUpstream(const relay::session& sess) const {
  return sess.kernelSlot < 0 ? platform::TimePoint()
                             : fromBootNanoseconds(fast_->lastFromUpstream(
                                   static_cast<std::uint16_t>(sess.kernelSlot)));
}

relay::KernelPath::Totals KernelFastPath::totals() const {
  const FastPath::Totals t = fast_->totals();
  return {t.toUpstreamDatagrams, t.toUpstreamBytes, t.toClientDatagrams, t.toClientBytes};
}

}  // namespace fastpath
