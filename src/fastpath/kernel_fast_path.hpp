#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "fastpath/fast_path.hpp"
#include "fastpath/fast_path_layout.h"
#include "platform/clock.hpp"
#include "platform/route_mtus.hpp"
#include "platform/socket_address.hpp"
#include "platform/udp_socket.hpp"
#include "relay/kernel_path.hpp"

namespace fastpath {

// The relay's sessions in the kernel's fast path: what the relay's logic tells of its
// sessions, turned into the fast path's entries, and what the kernel carried read back
// as the relay's times and counts.
class KernelFastPath final : public relay::KernelPath {
 public:
  // Null where the fast path cannot start here, with why. upstream: where every
  // session's socket is connected; listenPort: the relay's own port; recheckEvery: how
  // often each direction that the kernel carries is sent up the socket path again.
  static std::unique_ptr<KernelFastPath> start(const platform::SocketAddress& upstream,
                                               std::uint16_t listenPort,
                                               platform::Duration recheckEvery,
                                               platform::Error& why);

  void sessionOpened(relay::session& sess, bool restored) override;
  void sessionEnded(relay::session& sess) override;
  void clientDatagramTaken(relay::session& sess, std::uint32_t mark, bool sent) override;
  void settle(relay::session& sess, const std::function<bool()>& repliesWait) override;
  void swept(relay::session& sess) override;
  platform::TimePoint lastFromClient(const relay::session& sess) const override;
  platform::TimePoint lastFromUpstream(const relay::session& sess) const override;
  Totals totals() const override;

  ~KernelFastPath() override;
  KernelFastPath(const KernelFastPath&) = delete;
  KernelFastPath& operator=(const KernelFastPath&) = delete;

 private:
  KernelFastPath(std::unique_ptr<FastPath> fast, const platform::SocketAddress& upstream,
                 std::uint16_t listenPort);

  void markInUse(std::uint16_t slot, bool inUse);

  // The session's entries follow what the host changed: the routes' own MTUs, the
  // defaults its sockets send with.
  // atSweep: also asks the replies' route for its hop limit where that costs system
  // calls (replyHopLimit), once a sweep rather than every round with replies.
  void followHost(relay::session& sess, bool atSweep);

  // The session's flow as the kernel has it.
  Flow flowOf(const relay::session& sess) const;

  // The longest IP datagram that the relay's socket sends whole to destination (IPv4
  // mapped), as far as the routes' own MTUs go: the least MTU of every route, of any
  // table, that leads there (a more specific route without one, or a routing rule that
  // picks another table, may make the socket send longer ones whole: those go up the
  // socket path, correct if not the fastest); 0 where none does; kCarryNone where a
  // route that leads there has a hop limit of its own.
  std::uint16_t ceilingFor(const in6_addr& destination) const;
  // A ceiling below every IP datagram: the kernel carries none of the direction's.
  static constexpr std::uint16_t kCarryNone = 1;
  // The session's ceilings from the routes of the generation now, unless they are.
  void followRoutes(const relay::session& sess);
  // The routes' own MTUs as they are now, then a new generation of them.
  void publishRoutes(std::vector<platform::RouteMtu> routes);
  // The kernel path's own thread, until stopWatch_ is written: follows the kernel's
  // route notices, and every recheckEvery holds each open direction (holdAll).
  void keepHouse(platform::Duration recheckEvery);
  // Holds each open direction of every slot in use; looks at the devices' hop limits.
  void holdAll();

  std::unique_ptr<FastPath> fast_;
  const platform::SocketAddress upstream_;
  const std::uint16_t listenPort_;
  // What the sessions' sockets send with, per family (the system's defaults: the hop
  // limit, TOS, DF, flow labels), asked of a session's socket at the first session and
  // again at a sweep at least kSentRefresh after the last asking; a session whose entry
  // says otherwise is told at its next settle. So a changed default (ip_default_ttl, a
  // device's IPv6 hop_limit, auto_flowlabels, ip_no_pmtu_disc) reaches the datagrams
  // that the kernel carries within kSentRefresh and two sweeps.
  struct Sent {
    bool known = false;
    platform::TimePoint askedAt{};
    int hopLimit = 64;
    platform::UdpSocket::SentFields fields{};
  };
  static constexpr platform::Duration kSentRefresh = std::chrono::seconds(1);
  // The family's fields, asked of sock first where they are unknown or old.
  Sent sentBy(const platform::UdpSocket& sock, bool refresh);
  static void applySent(Flow& flow, const Sent& sent);
  // The hop limit the session's replies leave the listening socket with: that of the
  // session's own socket, but for an IPv6 client where devices' hop limits differ.
  std::uint8_t replyHopLimit(const relay::session& sess, const Sent& sent) const;
  mutable std::mutex sentLock_;
  Sent sent_[2];  // IPv4, IPv6
  // Each slot's addresses as the kernel has them: where its client sends to and its
  // socket's own; a slot is one session's, touched by that session's worker alone. A
  // port that one worker's session gave up and another's took is handed over by the
  // kernel: the first worker is done with the slot before its socket's close, the next
  // begins after its socket's connect, and the kernel's port table orders the two.
  struct SlotAddresses {
    in6_addr relay{};
    in6_addr local{};  // IPv4-mapped for IPv4; the port is the slot
    Sent sent;         // what the kernel's entries were given
    // The session was opened afresh by a datagram not yet taken: one that came up before
    // the session had entries, whose mark (if any) is of another session's.
    bool openingDatagram = false;
    std::uint8_t toClientHopLimit = 0;  // what the kernel's replies were given
  };
  std::vector<SlotAddresses> slots_;
  // The routes that have an MTU of their own (most hosts: none, and then nothing is
  // looked at for a session), written by the route watch, read by the workers.
  mutable std::mutex routesLock_;
  std::vector<platform::RouteMtu> routeMtus_;
  std::atomic<bool> anyRouteMtu_{false};
  platform::RouteChanges routeChanges_;
  int stopWatch_ = -1;  // an eventfd: the thread ends when it is written
  // The host's devices have IPv6 hop limits that differ (looked at every recheck): an
  // IPv6 session's replies then take the one of their own route (replyHopLimit).
  std::atomic<bool> hopLimitsDiffer_{false};
  // The slots that hold a session, a bit each: what the recheck walks.
  std::array<std::atomic<std::uint64_t>, FP_SLOTS / 64> inUse_{};
  // Last: it stops, and is joined by the destructor, before anything above goes.
  std::thread housekeeper_;
  // Last: it stops, and is joined, before anything above goes.
};

}  // namespace fastpath
