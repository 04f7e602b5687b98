#include "relay/server_to_client.hpp"

#include <algorithm>

#include "platform/datagram_batch.hpp"
#include "platform/logger.hpp"
#include "relay/settings.hpp"

namespace relay {

namespace {

// Datagrams one reader takes from its socket in one system call, and at most in one
// round of its loop, so that a busy session does not starve the others.
constexpr std::size_t kBurst = 16;
constexpr int kBurstsPerRound = 4;
constexpr std::size_t kRepliesPerThread = 64;

// The replies of one loop thread's readers, received into one batch of buffers and
// sent to their clients together at the end of the loop's round: one sendmmsg for
// many replies. The readers of a thread run one at a time and a reply never outlives
// its round, so they share these buffers instead of holding 64 KiB each.
struct ThreadReplies {
  platform::DatagramBatch batch{kRepliesPerThread, BufferSize};
  platform::UdpSocket* relayConn = nullptr;

  void flush() {
    // A failed send loses that one reply; the others, and later ones, still go,
    // so that a passing error does not cut a client off from every later reply.
    relayConn->sendEach(batch, [](std::size_t, const platform::Error& err) {
      platform::logError("Forward to client error: %v", err.text());
    });
    batch.clear();
  }
};

ThreadReplies& threadReplies(platform::EventLoop& loop, platform::UdpSocket& relayConn) {
  thread_local ThreadReplies replies;
  if (replies.relayConn == nullptr) {
    replies.relayConn = &relayConn;
    loop.addRoundEndHook([] { replies.flush(); });
  }
  return replies;
}

}  // namespace

void handleServerToClient(platform::EventLoop& loop, platform::UdpSocket& relayConn,
                          const std::shared_ptr<session>& sess, SessionTable& sessions,
                          const std::string& key, platform::Duration timeout) {
  // The first deadline runs from now; the loop starts the reader by then at the latest.
  const platform::TimePoint deadline = platform::BootClock::now() + timeout;
  auto reader =
      std::make_unique<ServerToClientReader>(relayConn, sess, sessions, key, timeout, deadline);
  if (!loop.adopt(std::move(reader), sess->serverConn.fd(), deadline)) {
    // No receive can be waited for: the session ends as after a failed receive.
    sessions.removeSession(key, sess);
  }
}

ServerToClientReader::ServerToClientReader(platform::UdpSocket& relayConn,
                                           std::shared_ptr<session> sess, SessionTable& sessions,
                                           std::string key, platform::Duration timeout,
                                           platform::TimePoint firstDeadline)
    : firstDeadline_(firstDeadline),
      relayConn_(relayConn),
      sess_(std::move(sess)),
      sessions_(sessions),
      key_(std::move(key)),
      timeout_(timeout) {}

void ServerToClientReader::start(platform::EventLoop& loop) {
  loop_ = &loop;
  loop.setDeadline(*this, firstDeadline_);
}

void ServerToClientReader::onReadable() {
  if (relayWaitingReplies() == Outcome::receiveFailed) {
    endSession();
  }
}

void ServerToClientReader::onDeadline() {
  // A reply that was already waiting when the deadline passed is relayed like any
  // other; only a receive that got nothing fails.
  if (relayWaitingReplies() != Outcome::relayed) {
    endSession();
  }
}

ServerToClientReader::Outcome ServerToClientReader::relayWaitingReplies() {
  ThreadReplies& replies = threadReplies(*loop_, relayConn_);
  Outcome outcome = Outcome::nothingWaiting;
  for (int burst = 0; burst < kBurstsPerRound; ++burst) {
    if (replies.batch.full()) {
      replies.flush();
    }
    const std::size_t first = replies.batch.size();
    const std::size_t wanted = std::min(kBurst, replies.batch.free());
    auto r = sess_->serverConn.tryReceiveBatch(replies.batch, wanted);
    if (r.wouldBlock) {
      break;
    }
    if (r.err) {
      return Outcome::receiveFailed;
    }
    for (std::size_t i = first; i < first + r.datagrams; ++i) {
      replies.batch.address(i) = sess_->clientAddr;
    }
    outcome = Outcome::relayed;
    if (r.datagrams < wanted) {
      break;  // the socket is drained: no receive that only says so
    }
  }
  if (outcome == Outcome::relayed) {
    // The deadline runs from the moment the reader waits again.
    loop_->setDeadline(*this, platform::BootClock::now() + timeout_);
  }
  return outcome;
}

void ServerToClientReader::endSession() {
  loop_->unwatch(sess_->serverConn.fd());
  sessions_.removeSession(key_, sess_);
  loop_->retire(*this);
}

}  // namespace relay
