#pragma once

#include <memory>

#include "platform/clock.hpp"
#include "platform/error.hpp"

namespace platform {

// A periodic timer on CLOCK_BOOTTIME: the first tick one period after it is made,
// later ticks at the start plus whole periods. Ticks missed while nobody took them
// are coalesced into one. Its descriptor can be watched by an event loop.
class PeriodicTimer {
 public:
  // A running timer, or an error naming the system call that failed.
  static std::unique_ptr<PeriodicTimer> create(Duration period, Error& err);
  ~PeriodicTimer();  // stops the timer
  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;

  int fd() const noexcept { return fd_; }
  // How many periods passed since the last take, 0 when none; never waits.
  unsigned long long takeTicks();
  // Waits for the next tick; gives how many periods passed since the last take.
  unsigned long long wait();

 private:
  explicit PeriodicTimer(int fd) : fd_(fd) {}
  const int fd_;
};

}  // namespace platform
