#pragma once

#include <string_view>

namespace platform {

// Raises the soft limit of open files to the hard limit, so that the number of
// sessions is bounded by the system rather than by a default of 1024.
void raiseOpenFileLimit();

// The soft limit of open files: the number that no descriptor of the process reaches.
// INT_MAX where there is none.
int openFileLimit();

// A write to a pipe whose reader has gone raises SIGPIPE, whose default action ends
// the process: a log collector that exits must not take the relay with it. With the
// signal ignored, such a write fails with EPIPE instead, and the logger goes on.
void ignoreBrokenPipe();

// Writes the log line and ends the process with exit status 1; no handler registered
// for leaving main runs, and other threads are not waited for. The line is written
// first, unless the log's sink has been stuck for longer than a moment.
[[noreturn]] void fatal(std::string_view format, std::string_view errorText);

}  // namespace platform
