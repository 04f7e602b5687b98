#pragma once

#include <memory>

#include "platform/event_loop.hpp"
#include "platform/periodic_timer.hpp"
#include "relay/session_table.hpp"
#include "relay/source_policy.hpp"

namespace relay {

// The idle sweeper of one worker: every CleanupIntvl, closes and removes the sessions
// whose clients have sent nothing for more than the table's timeout. Runs on the
// worker's loop, on ticker, whose period is CleanupIntvl; a tick that falls due while
// the loop is busy is taken when it is free, and further missed ticks are dropped.
class IdleSweeper final : public platform::Watcher {
 public:
  IdleSweeper(platform::EventLoop& loop, SessionTable& sessions, SourcePolicy& sources,
              std::unique_ptr<platform::PeriodicTimer> ticker);

  int fd() const { return ticker_->fd(); }
  void onReadable() override { cleanupIdleSessions(); }

 private:
  void cleanupIdleSessions();

  platform::EventLoop& loop_;
  SessionTable& sessions_;
  SourcePolicy& sources_;
  const std::unique_ptr<platform::PeriodicTimer> ticker_;
};

}  // namespace relay
