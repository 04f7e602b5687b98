#pragma once

#include <string_view>

namespace platform {

// Raises the soft limit of open files to the hard limit, so that the number of
// sessions is bounded by the system rather than by a default of 1024.
void raiseOpenFileLimit();

// Writes the log line and ends the process at once with exit status 1; no handler
// registered for leaving main runs, and other threads are not waited for.
[[noreturn]] void fatal(std::string_view format, std::string_view errorText);

}  // namespace platform
