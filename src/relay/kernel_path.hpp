#pragma once

#include <cstdint>
#include <functional>

#include "platform/clock.hpp"

namespace relay {

struct session;

// Where the kernel itself carries established sessions' datagrams (a build setting and
// the host's leave): the relay tells it of each session it opens and ends and of the
// client datagrams that still come up its sockets, and asks it when it last carried
// each direction of a session, so that sessions end at the same moments as they do on
// the sockets alone. Shared by the workers; each session is told of by its own worker.
class KernelPath {
 public:
  virtual ~KernelPath() = default;

  // A session opened (restored: taken back from the store, whose socket may hold replies
  // from before), and one that ended: before its socket is closed.
  virtual void sessionOpened(session& sess, bool restored) = 0;
  virtual void sessionEnded(session& sess) = 0;
  // A datagram of the session's client came up the socket path with this mark (the
  // session's localAddr already says where it was sent to), and was sent upstream or,
  // where the send failed, lost: only a datagram that the host let out lets the kernel
  // carry the next ones.
  virtual void clientDatagramTaken(session& sess, std::uint32_t mark, bool sent) = 0;
  // After a round whose replies of the session all left (none still in the round's
  // batch): the kernel may carry its next replies once none that came up before waits
  // to be relayed (a restored session's from before, those of a direction held for a
  // recheck). repliesWait says whether one does, in its socket or taken by the poller
  // and not yet handed over; asked after the count the direction opens at was read,
  // since the poller may take a reply from the socket at any system call in between.
  virtual void settle(session& sess, const std::function<bool()>& repliesWait) = 0;
  // At each sweep, for every session that stays: its entries follow what the host
  // changed since (the routes' own MTUs, the defaults its sockets send with).
  virtual void swept(session& /*sess*/) {}

  // The last datagram from the client, or from the upstream, that the kernel carried
  // for the session; the epoch where none.
  virtual platform::TimePoint lastFromClient(const session& sess) const = 0;
  virtual platform::TimePoint lastFromUpstream(const session& sess) const = 0;

  struct Totals {
    std::uint64_t toUpstreamDatagrams = 0, toUpstreamBytes = 0;
    std::uint64_t toClientDatagrams = 0, toClientBytes = 0;
  };
  virtual Totals totals() const = 0;
};

}  // namespace relay
