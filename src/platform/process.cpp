#include "platform/process.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "platform/logger.hpp"

namespace platform {

namespace {

sigset_t terminationSignals() {
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, SIGTERM);
  ::sigaddset(&set, SIGINT);
  return set;
}

// What a termination signal waits for. Made once and never destroyed: the process ends
// by the signal, with threads that may still be using it.
struct Termination {
  std::mutex mutex;
  std::condition_variable workDone;
  std::function<void()> windDown;
  unsigned parties = 0;
  unsigned done = 0;
  std::chrono::milliseconds bound{0};
};

Termination& termination() {
  static auto* const state = new Termination();
  return *state;
}

// The signal's default action, on this thread, the only one that does not block it.
[[noreturn]] void endBy(int signal) {
  ::signal(signal, SIG_DFL);
  sigset_t one;
  ::sigemptyset(&one);
  ::sigaddset(&one, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);  // not reached: the default action of both ends the process
}

void waitForTermination() {
  const sigset_t set = terminationSignals();
  int signal = 0;
  while (::sigwait(&set, &signal) != 0) {
  }
  Termination& t = termination();
  std::unique_lock lock(t.mutex);
  if (t.windDown) {
    const auto until = std::chrono::steady_clock::now() + t.bound;
    const std::function<void()> windDown = t.windDown;
    lock.unlock();
    windDown();
    lock.lock();
    t.workDone.wait_until(lock, until, [&t] { return t.done >= t.parties; });
    lock.unlock();
    // Lines of failures met while winding down; a stuck log costs them, not the end.
    Logger::instance().flush(std::chrono::milliseconds(100));
  }
  endBy(signal);
}

}  // namespace

void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

int openFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur >= static_cast<rlim_t>(std::numeric_limits<int>::max())) {
    return std::numeric_limits<int>::max();
  }
  return static_cast<int>(limit.rlim_cur);
}

void ignoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

void watchTerminationSignals() {
  const sigset_t set = terminationSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(waitForTermination).detach();
}

void onTermination(std::function<void()> windDown, unsigned parties,
                   std::chrono::milliseconds bound) {
  Termination& t = termination();
  const std::lock_guard lock(t.mutex);
  t.windDown = std::move(windDown);
  t.parties = parties;
  t.bound = bound;
}

void terminationWorkDone() {
  Termination& t = termination();
  {
    const std::lock_guard lock(t.mutex);
    ++t.done;
  }
  t.workDone.notify_all();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::hours(1));
  }
}

void fatal(std::string_view format, std::string_view errorText) {
  Logger& logger = Logger::instance();
  logger.log(format, errorText);
  logger.flush(std::chrono::seconds(2));
  ::_exit(1);
}

}  // namespace platform
