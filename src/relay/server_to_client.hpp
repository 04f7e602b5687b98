#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "platform/datagram_batch.hpp"
#include "platform/event_loop.hpp"
#include "platform/udp_socket.hpp"
#include "relay/session.hpp"
#include "relay/session_table.hpp"

namespace relay {

// The replies of one worker, on their way to the clients: received from the sessions'
// upstream sockets into one batch of buffers, and sent through the listening socket
// together at the end of each loop round, one sendmmsg for many replies. The readers
// of a worker run one at a time and a reply never outlives its round, so they share
// these buffers instead of holding 64 KiB each: with 20,000 sessions the relay holds
// about 200 bytes of memory per session (bench/run: 204 on io_uring, 210 on epoll).
class ReplyBatch {
 public:
  ReplyBatch(platform::UdpSocket& relayConn, WorkerCounters& counters);

  platform::DatagramBatch& batch() { return batch_; }
  // The replies from first on in the batch are sess's: a failed send marks it
  // (session::kernel.replyLost).
  void ownedBy(std::size_t first, session& sess) {
    std::fill(owners_.begin() + static_cast<std::ptrdiff_t>(first),
              owners_.begin() + static_cast<std::ptrdiff_t>(batch_.size()), &sess);
  }
  // Sends what is queued. A failed send loses that one reply; the others, and later
  // ones, still go, so that a passing error does not cut a client off from every
  // later reply. A send that would block fails too: the loop never waits for it.
  void flush();

 private:
  platform::UdpSocket& relayConn_;
  WorkerCounters& counters_;
  platform::DatagramBatch batch_;
  std::vector<session*> owners_;  // by slot of batch_
};

// The reader of every session of one worker: relays what the upstream server sends to
// a session's socket to its client, from the address that client sent to, and ends
// the session, silently, when its upstream socket stays silent for Timeout or fails.
class ServerToClientReader {
 public:
  ServerToClientReader(platform::EventLoop& loop, ReplyBatch& replies, SessionTable& sessions,
                       platform::Duration timeout);

  // The session's socket is readable.
  void onReadable(session& sess);
  // A reply that the session's armed receive delivered (io_uring).
  void onReply(session& sess, std::span<const std::byte> bytes);
  // That receive failed.
  void onReceiveFailed(session& sess) { endSession(sess, SessionEnd::receiveFailure); }
  // That receive took an ICMP message's error report: nothing to do, as the store keeps
  // sockets in flight, where no one polls them for errors.
  void onErrorReport(session& /*sess*/) {}
  // The session's deadline passed.
  void onDeadline(session& sess);
  // Starts the reader of a new session: its first deadline runs from now.
  void handleServerToClient(session& sess, platform::TimePoint now);
  // After the round's replies have left: the kernel's fast path may carry the next
  // replies of the sessions that had some relayed this round (see KernelPath::settle).
  void settleReplied();

 private:
  // A reply of sess was relayed this round; the kernel is told after they have left.
  void replied(session& sess);
  enum class Outcome { relayed, nothingWaiting, receiveFailed };
  // Queues what waits on the session's socket, a bounded burst so that one busy
  // session does not starve the others of the thread.
  Outcome relayWaitingReplies(session& sess);
  void endSession(session& sess, SessionEnd why);
  // Whether the kernel carried a reply of the session within the timeout; if so the
  // deadline is set from that reply.
  bool carriedByKernelSince(session& sess);

  platform::EventLoop& loop_;
  ReplyBatch& replies_;
  SessionTable& sessions_;
  const platform::Duration timeout_;
  std::vector<session*> replied_;  // this round's, each once (session::kernel.replied)
};

}  // namespace relay
