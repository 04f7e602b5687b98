#pragma once

#include "relay/settings.hpp"

namespace relay {

// Start-up, then the relay's loops for the life of the process. A failure of start-up,
// or later of a loop, writes its line and ends the process with exit status 1.
[[noreturn]] void runRelay(const Settings& settings);

}  // namespace relay
