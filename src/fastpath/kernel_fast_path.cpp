#include "fastpath/kernel_fast_path.hpp"

#include <bit>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "fastpath/fast_path_layout.h"
#include "relay/session.hpp"

namespace fastpath {

namespace {

platform::TimePoint fromBootNanoseconds(std::uint64_t ns) {
  return platform::TimePoint(std::chrono::nanoseconds(static_cast<std::int64_t>(ns)));
}

}  // namespace

std::unique_ptr<KernelFastPath> KernelFastPath::start(const platform::SocketAddress& upstream,
                                                      std::uint16_t listenPort,
                                                      platform::Duration recheckEvery) {
  std::unique_ptr<FastPath> fast = FastPath::start();
  if (!fast) {
    return nullptr;
  }
  std::unique_ptr<KernelFastPath> kernel(new KernelFastPath(std::move(fast), upstream, listenPort));
  kernel->rechecker_ = std::jthread([k = kernel.get(), recheckEvery](const std::stop_token& stop) {
    k->recheck(stop, recheckEvery);
  });
  return kernel;
}

void KernelFastPath::recheck(const std::stop_token& stop, platform::Duration period) {
  // The program runs before netfilter: a rule added while a session runs (a ban, an
  // output drop) would never see the datagrams that the kernel carries. So every
  // period each carried direction is held: its next datagram goes up through the
  // host's rules as on the socket path, and the relay lets the kernel carry it again
  // only once that datagram has reached the relay and been sent on. A direction whose
  // datagrams the host no longer delivers or sends stays on the socket path.
  std::mutex mutex;
  std::condition_variable_any tick;
  std::unique_lock lock(mutex);
  for (;;) {
    tick.wait_for(lock, stop, period, [] { return false; });
    if (stop.stop_requested()) {
      return;
    }
    for (std::size_t word = 0; word < inUse_.size(); ++word) {
      for (std::uint64_t bits = inUse_[word].load(std::memory_order_relaxed); bits != 0;
           bits &= bits - 1) {
        const auto slot = static_cast<std::uint16_t>(
            word * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
        fast_->hold(slot, FP_FROM_CLIENT);
        fast_->hold(slot, FP_FROM_UPSTREAM);
      }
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
  markInUse(slot, true);
}

void KernelFastPath::sessionEnded(relay::session& sess) {
  if (sess.kernelSlot < 0) {
    return;
  }
  markInUse(static_cast<std::uint16_t>(sess.kernelSlot), false);
  fast_->remove(flowOf(sess));
  sess.kernelSlot = -1;
}

void KernelFastPath::clientDatagramTaken(relay::session& sess, std::uint32_t mark, bool sent) {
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
  // One that the host refused to send (an output rule) keeps the direction up here.
  if (auto count = FastPath::countInMark(mark); count && sent) {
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
  // Where none has gone up since the recheck held the direction, the replies relayed
  // came before it, and the host has not yet been asked about the next one.
  const std::uint32_t passed = fast_->repliesPassedUp(slot);
  if (passed == fast_->heldAt(slot, FP_FROM_UPSTREAM)) {
    return;
  }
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
