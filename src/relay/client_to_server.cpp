#include "relay/client_to_server.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "platform/logger.hpp"

namespace relay {

namespace {

constexpr std::size_t kReceiveBatch = 64;
constexpr int kBatchesPerRound = 4;

// What one call sent upstream, added to the worker's counters once, at its end.
struct SentUpstream {
  std::uint64_t datagrams = 0;
  std::uint64_t bytes = 0;

  void add(std::size_t length) {
    ++datagrams;
    bytes += length;
  }
  void countIn(WorkerCounters& counters) const {
    counters.toUpstreamDatagrams.add(datagrams);
    counters.toUpstreamBytes.add(bytes);
  }
};

}  // namespace

ClientToServerLoop::ClientToServerLoop(platform::EventLoop& loop, platform::UdpSocket& relayConn,
                                       const platform::SocketAddress& serverAddr,
                                       SessionTable& sessions, WorkerCounters& counters,
                                       ServerToClientReader& reader, SourcePolicy& sources,
                                       unsigned maxSessionsPerSource, platform::BatchSender* sender,
                                       int descriptorCeiling)
    : loop_(loop),
      relayConn_(relayConn),
      serverAddr_(serverAddr),
      sessions_(sessions),
      counters_(counters),
      reader_(reader),
      sources_(sources),
      maxSessionsPerSource_(maxSessionsPerSource),
      sender_(sender),
      descriptorCeiling_(descriptorCeiling),
      received_(kReceiveBatch, BufferSize),
      sessionOf_(kReceiveBatch),
      lost_(kReceiveBatch),
      queued_() {
  queued_.reserve(kReceiveBatch);
}

void ClientToServerLoop::onReadable() {
  for (int i = 0; i < kBatchesPerRound; ++i) {
    received_.clear();
    auto r = relayConn_.receiveBatch(received_);
    if (r.wouldBlock) {
      return;
    }
    if (r.err) {
      platform::logError("Read error: %v", r.err.text());
      return;  // the loop comes back at once while the socket stays readable
    }
    if (received_.socketDrops() != 0) {
      counters_.listenOverflow.set(received_.socketDrops());
    }
    relayReceived();
    if (r.datagrams < received_.capacity()) {
      return;
    }
  }
}

void ClientToServerLoop::relayWaiting(const std::vector<WaitingDatagram>& waiting) {
  for (std::size_t first = 0; first < waiting.size(); first += received_.capacity()) {
    received_.clear();
    for (std::size_t i = first; i < std::min(waiting.size(), first + received_.capacity()); ++i) {
      const WaitingDatagram& d = waiting[i];
      received_.push(d.bytes.data(), d.bytes.size(), d.from, d.to, d.mark);
    }
    relayReceived();
  }
}

void ClientToServerLoop::relayReceived() {
  // One reading of the clock for the batch: its datagrams arrived together.
  findSessions(platform::BootClock::now());
  if (sender_ != nullptr) {
    forwardBatchTogether();
  } else {
    forwardBatch();
  }
  tellKernel();
}

void ClientToServerLoop::findSessions(platform::TimePoint now) {
  for (std::size_t i = 0; i < received_.size(); ++i) {
    const platform::SocketAddress& clientAddr = received_.address(i);
    const SessionTable::Key key = clientAddr.key();
    session* sess = sessions_.findSession(key);
    if (sess != nullptr) {
      sessions_.touchSession(*sess, now);
      sess->localAddr = received_.local(i);  // the replies' source follows the client
    } else if (sources_.accepts(clientAddr, received_.local(i))) {
      // A known client passed this check when its session opened: only new ones pay it.
      sess = openSession(clientAddr, received_.local(i), key, now);
    } else {
      counters_.lose(Loss::refusedSource);
    }
    sessionOf_[i] = sess;
    lost_[i] = false;
  }
}

void ClientToServerLoop::tellKernel() {
  // After the batch has left: the kernel may carry a session's next datagram once it
  // knows that the relay has taken and sent those before it; not after one that the
  // host refused to send.
  KernelPath* kernel = sessions_.kernel();
  if (kernel == nullptr) {
    return;
  }
  for (std::size_t i = 0; i < received_.size(); ++i) {
    if (session* sess = sessionOf_[i]; sess != nullptr) {
      kernel->clientDatagramTaken(*sess, received_.mark(i), !lost_[i]);
    }
  }
}

session* ClientToServerLoop::openSession(const platform::SocketAddress& clientAddr,
                                         const platform::LocalAddress& sentTo,
                                         const SessionTable::Key& key, platform::TimePoint now) {
  if (!sessions_.reserveSource(key, maxSessionsPerSource_)) {
    counters_.lose(Loss::sessionLimit);
    platform::logError("Session limit error: %v", clientAddr.text() + ": its source has " +
                                                      std::to_string(maxSessionsPerSource_) +
                                                      " sessions already");
    return nullptr;
  }
  platform::Error err;
  platform::UdpSocket serverConn = platform::UdpSocket::dial(serverAddr_, err, descriptorCeiling_);
  if (err) {
    sessions_.releaseSource(key);
    counters_.lose(Loss::dialFailure);
    platform::logError("Dial server error: %v", err.text());
    return nullptr;
  }
  auto sess = std::make_unique<session>(clientAddr, sentTo, std::move(serverConn), now, &reader_);
  if (platform::Error watchErr = loop_.receiveAll(*sess, sess->serverConn.fd()); watchErr) {
    // Without a watch no reply could be read: the session cannot be opened.
    sessions_.releaseSource(key);
    counters_.lose(Loss::dialFailure);
    platform::logError(
        "Dial server error: %v",
        platform::socketError("dial", serverAddr_.text(), watchErr.code(), watchErr.text()).text());
    return nullptr;
  }
  session* raw = sess.get();
  sessions_.insertSession(key, std::move(sess));
  reader_.handleServerToClient(*raw, now);
  return raw;
}

platform::Error ClientToServerLoop::adoptSession(const platform::SocketAddress& clientAddr,
                                                 const platform::LocalAddress& sentTo,
                                                 platform::UdpSocket serverConn,
                                                 platform::TimePoint now) {
  auto sess = std::make_unique<session>(clientAddr, sentTo, std::move(serverConn), now, &reader_);
  if (platform::Error err = loop_.receiveAll(*sess, sess->serverConn.fd()); err) {
    return err;
  }
  const SessionTable::Key key = clientAddr.key();
  sessions_.reserveSource(key, std::numeric_limits<unsigned>::max());  // counted, never refused
  session* raw = sess.get();
  sessions_.adoptSession(key, std::move(sess));
  reader_.handleServerToClient(*raw, now);
  return platform::Error();
}

std::size_t ClientToServerLoop::runLength(std::size_t first) const {
  std::size_t n = 1;
  while (first + n < received_.size() && sessionOf_[first + n] == sessionOf_[first]) {
    ++n;
  }
  return n;
}

template <typename Each>
void ClientToServerLoop::forEachRun(Each each) {
  for (std::size_t i = 0; i < received_.size();) {
    session* sess = sessionOf_[i];
    if (sess == nullptr) {
      ++i;
      continue;
    }
    const std::size_t n = runLength(i);
    each(*sess, i, n);
    i += n;
  }
}

void ClientToServerLoop::forwardBatch() {
  forEachRun([this](session& sess, std::size_t first, std::size_t n) { sendRun(sess, first, n); });
}

void ClientToServerLoop::sendRun(session& sess, std::size_t first, std::size_t n, int failedWith) {
  // The run's own list of datagrams: nothing that another call fills.
  std::array<iovec, kReceiveBatch> run;
  for (std::size_t k = 0; k < n; ++k) {
    run[k] = {received_.data(first + k), received_.length(first + k)};
  }
  std::size_t done = 0;
  SentUpstream sentUpstream;
  while (done < n) {
    platform::Error err;
    const std::size_t sent = sess.serverConn.sendMany(&run[done], n - done, err, failedWith);
    failedWith = 0;
    for (std::size_t k = done; k < done + sent; ++k) {
      sentUpstream.add(run[k].iov_len);
    }
    done += sent;
    if (err) {
      // That datagram is lost; the session stays, and the rest of the run goes on.
      platform::logError("Forward to server error: %v", err.text());
      counters_.lose(Loss::sendToUpstream);
      lost_[first + done] = true;
      ++done;
    }
  }
  sentUpstream.countIn(counters_);
}

void ClientToServerLoop::forwardBatchTogether() {
  forEachRun([this](session& sess, std::size_t i, std::size_t n) {
    // What is queued leaves first, so that every client's datagrams keep their order;
    // and a session has one datagram at most in what is queued, so that a datagram
    // sent again after a failure cannot overtake another of its own.
    const bool queuedAlready = std::find_if(queued_.begin(), queued_.end(), [&](std::size_t slot) {
                                 return sessionOf_[slot] == &sess;
                               }) != queued_.end();
    if (n > 1 || queuedAlready) {
      sendQueued();
    }
    if (n > 1) {
      sendRun(sess, i, n);  // one sendmmsg: as cheap as it gets for a run
    } else {
      sender_->queue(sess.serverConn.fd(), received_.data(i), received_.length(i));
      queued_.push_back(i);
    }
  });
  sendQueued();
}

void ClientToServerLoop::sendQueued() {
  if (queued_.empty()) {
    return;
  }
  sender_->send();
  SentUpstream sentUpstream;
  for (std::size_t k = 0; k < queued_.size(); ++k) {
    const std::size_t slot = queued_[k];
    if (const int errnum = sender_->errnum(k); errnum != 0) {
      // Sent again on its own socket if the failure may have been a report; else the
      // failure's line. Either way, counted there.
      sendRun(*sessionOf_[slot], slot, 1, errnum);
      continue;
    }
    sentUpstream.add(received_.length(slot));
  }
  sentUpstream.countIn(counters_);
  sender_->clear();
  queued_.clear();
}

}  // namespace relay
