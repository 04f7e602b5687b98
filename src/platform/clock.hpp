#pragma once

#include <chrono>
#include <ctime>

namespace platform {

// The clock of every elapsed time and deadline. CLOCK_BOOTTIME keeps counting while
// the system is suspended; CLOCK_MONOTONIC (std::chrono::steady_clock) does not, and
// a session must not outlive a sleep longer than its timeout.
struct BootClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<BootClock>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  }
};

using TimePoint = BootClock::time_point;
using Duration = BootClock::duration;

inline timespec toTimespec(TimePoint t) noexcept {
  auto ns = t.time_since_epoch().count();
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

}  // namespace platform
