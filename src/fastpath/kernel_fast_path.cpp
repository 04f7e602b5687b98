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
  const Sent sent = sentBy(sess.serverConn, false);
  applySent(flow, sent);
  const std::uint16_t slot = flow.sessionLocal.port();
  if (slot == 0 || !fast_->add(flow, restored)) {
    return;
  }
  slots_[slot] = {flow.relayAddress, flow.sessionLocal.ip6(), sent};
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
  if (auto count = FastPath::countInMark(mark)) {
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

void KernelFastPath::settle(relay::session& sess) {
  if (sess.kernelSlot < 0) {
    return;
  }
  const auto slot = static_cast<std::uint16_t>(sess.kernelSlot);
  // The system's defaults followed.
  const Sent sent = sentBy(sess.serverConn, true);
  Sent& given = slots_[slot].sent;
  if (sent.hopLimit != given.hopLimit || sent.fields.tos != given.fields.tos ||
      sent.fields.dontFragment != given.fields.dontFragment ||
      sent.fields.flowLabels != given.fields.flowLabels) {
    Flow flow = flowOf(sess);
    applySent(flow, sent);
    fast_->updateSent(flow);
    given = sent;
  }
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
