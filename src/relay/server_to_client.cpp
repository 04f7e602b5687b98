#include "relay/server_to_client.hpp"

#include "platform/logger.hpp"
#include "relay/settings.hpp"

namespace relay {

namespace {

constexpr int kBurst = 32;

// The receive buffer. The readers of one thread run one at a time and a datagram
// never outlives its own relay step, so they share one buffer per thread instead of
// holding 64 KiB each. Allocated, not zero-filled: pages cost memory only once used.
std::byte* threadReceiveBuffer() {
  thread_local std::unique_ptr<std::byte[]> buf(new std::byte[BufferSize]);
  return buf.get();
}

}  // namespace

void handleServerToClient(platform::EventLoop& loop, platform::UdpSocket& relayConn,
                          std::shared_ptr<session> sess, SessionTable& sessions, std::string key,
                          platform::Duration timeout) {
  loop.adopt(std::make_unique<ServerToClientReader>(relayConn, std::move(sess), sessions,
                                                    std::move(key), timeout));
}

ServerToClientReader::ServerToClientReader(platform::UdpSocket& relayConn,
                                           std::shared_ptr<session> sess, SessionTable& sessions,
                                           std::string key, platform::Duration timeout)
    : relayConn_(relayConn),
      sess_(std::move(sess)),
      sessions_(sessions),
      key_(std::move(key)),
      timeout_(timeout) {}

void ServerToClientReader::start(platform::EventLoop& loop) {
  loop_ = &loop;
  if (!loop.watchReadable(*this, sess_->serverConn.fd())) {
    // No receive can be waited for: the session ends as after a failed receive.
    sessions_.removeSession(key_, sess_);
    loop.retire(*this);
    return;
  }
  loop.setDeadline(*this, platform::BootClock::now() + timeout_);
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
  std::byte* buf = threadReceiveBuffer();
  Outcome outcome = Outcome::nothingWaiting;
  for (int i = 0; i < kBurst; ++i) {
    auto r = sess_->serverConn.tryReceive(buf, BufferSize);
    if (r.wouldBlock) {
      break;
    }
    if (r.err) {
      return Outcome::receiveFailed;
    }
    forwardToClient(buf, r.bytes);
    outcome = Outcome::relayed;
  }
  if (outcome == Outcome::relayed) {
    // The deadline runs from the moment the reader waits again.
    loop_->setDeadline(*this, platform::BootClock::now() + timeout_);
  }
  return outcome;
}

void ServerToClientReader::forwardToClient(const std::byte* data, std::size_t n) {
  // A failed send loses this one reply; the reader goes on with the next, so that a
  // passing error does not cut the client off from every later reply.
  if (auto r = relayConn_.sendTo(data, n, sess_->clientAddr); r.err) {
    platform::logError("Forward to client error: %v", r.err.text());
  }
}

void ServerToClientReader::endSession() {
  loop_->unwatch(sess_->serverConn.fd());
  sessions_.removeSession(key_, sess_);
  loop_->retire(*this);
}

}  // namespace relay
