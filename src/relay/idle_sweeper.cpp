#include "relay/idle_sweeper.hpp"

#include "platform/periodic_timer.hpp"

namespace relay {

void cleanupIdleSessions(SessionTable& sessions, platform::Duration CleanupIntvl) {
  platform::PeriodicTimer ticker(CleanupIntvl);
  for (;;) {
    ticker.wait();
    // Read before the lock: a client handled while the sweep waits for it stays.
    const platform::TimePoint now = platform::BootClock::now();
    sessions.removeIdleSessions(now);
  }
}

}  // namespace relay
