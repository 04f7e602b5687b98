#pragma once

#include "platform/clock.hpp"

namespace platform {

// A periodic timer on CLOCK_BOOTTIME: the first tick one period after construction,
// later ticks at the start plus whole periods. Ticks missed while nobody waited are
// coalesced into the one that wait() returns at once.
class PeriodicTimer {
 public:
  explicit PeriodicTimer(Duration period);
  ~PeriodicTimer();  // stops the timer
  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;

  // Waits for the next tick; gives how many periods passed since the last wait
  // (more than one when ticks were missed and dropped).
  unsigned long long wait();

 private:
  int fd_ = -1;
};

}  // namespace platform
