#include "relay/relay_worker.hpp"

#include <algorithm>
#include <limits>

#include "platform/process.hpp"

namespace relay {

namespace {

// The first descriptor number that sessions leave free: the reserve below the process's
// open-file limit, as it is once start-up has raised it.
int descriptorCeiling(unsigned reserve) {
  const int limit = platform::openFileLimit();
  if (reserve == 0 || limit == std::numeric_limits<int>::max()) {
    return std::numeric_limits<int>::max();
  }
  return std::max(limit - static_cast<int>(reserve), 0);
}

}  // namespace

RelayWorker::RelayWorker(std::unique_ptr<platform::EventLoop> loop, platform::UdpSocket relayConn,
                         const platform::SocketAddress& serverAddr, const Settings& settings,
                         std::unique_ptr<platform::PeriodicTimer> ticker, SourceCounts* sources,
                         std::unique_ptr<platform::BatchSender> sender, SessionStore* store,
                         KernelPath* kernel)
    : loop_(std::move(loop)),
      sender_(std::move(sender)),
      relayConn_(std::move(relayConn)),
      sessions_(counters_, settings.Timeout, settings.MaxSessionsPerSource > 0 ? sources : nullptr,
                store != nullptr && store->enabled() ? store : nullptr, kernel),
      sources_(serverAddr, RelayPort),
      replies_(relayConn_, counters_),
      reader_(*loop_, replies_, sessions_, settings.Timeout),
      clientToServer_(*loop_, relayConn_, serverAddr, sessions_, counters_, reader_, sources_,
                      settings.MaxSessionsPerSource, sender_.get(),
                      descriptorCeiling(settings.descriptorReserve)),
      sweeper_(*loop_, sessions_, sources_, std::move(ticker)) {
  // Where replies leave: after every round of the loop, all at once.
  loop_->addRoundEndHook([this] {
    replies_.flush();
    reader_.settleReplied();
  });
  // New sessions into the store, a batch at a time, within SessionTable::kStoreDelay.
  loop_->addRoundEndHook([this] {
    if (!sessions_.sessionsWaitToBeStored()) {
      return;  // most rounds: no clock read for them
    }
    if (const auto next = sessions_.storeNewSessions(platform::BootClock::now());
        next != platform::TimePoint::max()) {
      loop_->wakeBy(next);
    }
  });
}

platform::Error RelayWorker::start() {
  if (auto err = loop_->watch(clientToServer_, relayConn_.fd()); err) {
    return err;
  }
  return loop_->watch(sweeper_, sweeper_.fd());
}

platform::Error RelayWorker::run() {
  sessions_.bindToThisThread();
  if (platform::Error err = loop_->run(); err) {
    return err;
  }
  // Drained: the sessions that the last rounds opened are stored now, not a moment later.
  sessions_.storeNewSessions(platform::TimePoint::max());
  return platform::Error();
}

}  // namespace relay
