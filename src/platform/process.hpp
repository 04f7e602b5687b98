#pragma once

#include <chrono>
#include <functional>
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

// SIGTERM (the service manager's stop, restart and upgrade) and SIGINT end the process
// as their default action does: at once, with no line, and with the status "killed by
// the signal", which the service manager takes for a clean stop. But first the program
// may finish what it has in hand, within a bound.
//
// Blocks both signals in the calling thread, and so in every thread started from it,
// and waits for them on a thread of its own; until onTermination() is called, one ends
// the process at once. Call before any other thread starts.
void watchTerminationSignals();
// From now on a termination signal calls windDown (on the waiting thread; it must only
// ask others to finish, quickly), waits until parties threads have each called
// terminationWorkDone() or bound has passed, whichever comes first, gives the log up to
// a moment to write what those threads queued, and ends the process by the signal.
void onTermination(std::function<void()> windDown, unsigned parties,
                   std::chrono::milliseconds bound);
// The calling thread has finished its part; it waits for the end of the process.
[[noreturn]] void terminationWorkDone();

}  // namespace platform
