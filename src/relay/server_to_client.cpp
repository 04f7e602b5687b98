#include "relay/server_to_client.hpp"

#include <algorithm>
#include <utility>

#include "platform/logger.hpp"
#include "relay/settings.hpp"

namespace relay {

namespace {

// Datagrams one reader takes from its socket in one system call, and at most in one
// round of its loop, so that a busy session does not starve the others.
constexpr std::size_t kBurst = 16;
constexpr int kBurstsPerRound = 4;
constexpr std::size_t kRepliesPerRound = 64;

}  // namespace

ReplyBatch::ReplyBatch(platform::UdpSocket& relayConn, WorkerCounters& counters)
    : relayConn_(relayConn),
      counters_(counters),
      batch_(kRepliesPerRound, BufferSize),
      owners_(kRepliesPerRound) {}

void ReplyBatch::flush() {
  std::uint64_t failed = 0;
  std::uint64_t failedBytes = 0;
  relayConn_.sendEach(batch_, [&](std::size_t i, const platform::Error& err) {
    platform::logError("Forward to client error: %v", err.text());
    owners_[i]->kernel.replyLost = true;  // the kernel must not carry its next ones
    ++failed;
    failedBytes += batch_.length(i);
  });
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < batch_.size(); ++i) {
    bytes += batch_.length(i);
  }
  counters_.toClientDatagrams.add(batch_.size() - failed);
  counters_.toClientBytes.add(bytes - failedBytes);
  counters_.lose(Loss::sendToClient, failed);
  batch_.clear();
}

void session::onReadable() { reader_->onReadable(*this); }
void session::onDeadline() { reader_->onDeadline(*this); }
void session::onDatagram(std::span<const std::byte> bytes) { reader_->onReply(*this, bytes); }
void session::onReceiveFailed() { reader_->onReceiveFailed(*this); }
void session::onErrorReport() { reader_->onErrorReport(*this); }

ServerToClientReader::ServerToClientReader(platform::EventLoop& loop, ReplyBatch& replies,
                                           SessionTable& sessions, platform::Duration timeout)
    : loop_(loop), replies_(replies), sessions_(sessions), timeout_(timeout) {}

void ServerToClientReader::handleServerToClient(session& sess, platform::TimePoint now) {
  loop_.setDeadline(sess, now + timeout_);
}

void ServerToClientReader::onReadable(session& sess) {
  if (relayWaitingReplies(sess) == Outcome::receiveFailed) {
    endSession(sess, SessionEnd::receiveFailure);
  }
}

bool ServerToClientReader::carriedByKernelSince(session& sess) {
  // Replies that the kernel carried count as replies read: the deadline runs from the
  // last of them.
  KernelPath* kernel = sessions_.kernel();
  if (kernel == nullptr || sess.kernel.slot < 0) {
    return false;
  }
  const platform::TimePoint last = kernel->lastFromUpstream(sess);
  if (platform::BootClock::now() - last > timeout_) {
    return false;
  }
  loop_.setDeadline(sess, last + timeout_);
  return true;
}

void ServerToClientReader::onDeadline(session& sess) {
  // A reply that was already waiting when the deadline passed is relayed like any
  // other, in the loop's next round (the watch is level-triggered; the armed receive
  // takes it, armed again where the ring's buffers were all in use), and the deadline
  // is set afresh; only silence ends the session.
  if (sess.serverConn.hasWaiting()) {
    loop_.setDeadline(sess, platform::BootClock::now() + timeout_);
  } else if (!carriedByKernelSince(sess)) {
    endSession(sess, SessionEnd::upstreamSilence);
  }
}

void ServerToClientReader::onReply(session& sess, std::span<const std::byte> bytes) {
  platform::DatagramBatch& batch = replies_.batch();
  if (batch.full()) {
    replies_.flush();
  }
  batch.push(bytes.data(), bytes.size(), sess.clientAddr, sess.localAddr);
  replies_.ownedBy(batch.size() - 1, sess);
  loop_.setDeadline(sess, platform::BootClock::now() + timeout_);
  replied(sess);
}

void ServerToClientReader::replied(session& sess) {
  if (sess.kernel.slot >= 0 && !sess.kernel.replied) {
    sess.kernel.replied = true;
    replied_.push_back(&sess);
  }
}

void ServerToClientReader::settleReplied() {
  KernelPath* kernel = sessions_.kernel();
  for (session* sess : replied_) {
    sess->kernel.replied = false;
    // Not after a reply that the host refused to send (an output rule): the next ones
    // go up too. Nor while a reply waits in the socket or in the poller's ring: it is
    // relayed in a later round, which settles again; the kernel must not carry the next
    // one ahead of it.
    const bool lost = std::exchange(sess->kernel.replyLost, false);
    if (kernel != nullptr && !lost) {
      // An ended one has no slot left: nothing to do.
      kernel->settle(*sess, [this, sess] {
        return sess->serverConn.hasWaiting() || loop_.datagramWaitsFor(*sess);
      });
    }
  }
  replied_.clear();
}

ServerToClientReader::Outcome ServerToClientReader::relayWaitingReplies(session& sess) {
  platform::DatagramBatch& batch = replies_.batch();
  Outcome outcome = Outcome::nothingWaiting;
  for (int burst = 0; burst < kBurstsPerRound; ++burst) {
    if (batch.full()) {
      replies_.flush();
    }
    const std::size_t first = batch.size();
    const std::size_t wanted = std::min(kBurst, batch.free());
    auto r = sess.serverConn.tryReceiveBatch(batch, wanted);
    if (r.wouldBlock) {
      break;
    }
    if (r.err) {
      return Outcome::receiveFailed;
    }
    for (std::size_t i = first; i < first + r.datagrams; ++i) {
      batch.address(i) = sess.clientAddr;
      batch.local(i) = sess.localAddr;
    }
    replies_.ownedBy(first, sess);
    outcome = Outcome::relayed;
    if (r.datagrams < wanted) {
      break;  // the socket is drained: no receive that only says so
    }
  }
  if (outcome == Outcome::relayed) {
    // The deadline runs from the moment the reader waits again.
    loop_.setDeadline(sess, platform::BootClock::now() + timeout_);
    replied(sess);
  }
  return outcome;
}

void ServerToClientReader::endSession(session& sess, SessionEnd why) {
  if (auto removed = sessions_.removeSession(sess.clientAddr.key(), sess, why)) {
    loop_.retire(std::move(removed));
  }
}

}  // namespace relay
