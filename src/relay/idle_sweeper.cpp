#include "relay/idle_sweeper.hpp"

namespace relay {

void cleanupIdleSessions(SessionTable& sessions, std::unique_ptr<platform::PeriodicTimer> ticker) {
  for (;;) {
    ticker->wait();
    // Read before the lock: a client handled while the sweep waits for it stays.
    const platform::TimePoint now = platform::BootClock::now();
    sessions.removeIdleSessions(now);
  }
}

}  // namespace relay
