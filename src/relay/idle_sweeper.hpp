#pragma once

#include "platform/clock.hpp"
#include "relay/session_table.hpp"

namespace relay {

// The idle sweeper: every CleanupIntvl, closes and removes the sessions whose clients
// have sent nothing for more than the table's timeout. Runs on a thread of its own
// for the life of the process.
[[noreturn]] void cleanupIdleSessions(SessionTable& sessions, platform::Duration CleanupIntvl);

}  // namespace relay
