/*
 * On a timer tick, drops idle sessions and refreshes the source policy's local addresses.
 */
#include "relay/idle_sweeper.hpp"

namespace relay {

IdleSweeper::IdleSweeper(platform::EventLoop& loop, SessionTable& sessions, SourcePolicy& sources,
                         std::unique_ptr<platform::PeriodicTimer> ticker)
    : loop_(loop), sessions_(sessions), sources_(sources), ticker_(std::move(ticker)) {}

void IdleSweeper::cleanupIdleSessions() {
  // However many ticks have piled up, one sweep covers them.
  if (ticker_->takeTicks() == 0) {
    return;
  }
  const platform::TimePoint now = platform::BootClock::now();
  // The loop was given a reference to each session to watch, so removed ones are handed to it, not
  // destroyed here.
  sessions_.removeIdleSessions(
      now, [this](std::unique_ptr<session> removed) { loop_.retire(std::move(removed)); });
  sources_.refreshLocalAddresses();
}

}  // namespace relay
