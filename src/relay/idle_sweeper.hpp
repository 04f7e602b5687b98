#pragma once

#include <memory>

#include "platform/periodic_timer.hpp"
#include "relay/session_table.hpp"

namespace relay {

// The idle sweeper: every CleanupIntvl, closes and removes the sessions whose clients
// have sent nothing for more than the table's timeout. Runs on a thread of its own
// for the life of the process, on ticker, whose period is CleanupIntvl.
[[noreturn]] void cleanupIdleSessions(SessionTable& sessions,
                                      std::unique_ptr<platform::PeriodicTimer> ticker);

}  // namespace relay
