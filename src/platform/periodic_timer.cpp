/*
 * Wraps a kernel timer descriptor: each read takes and resets its expiry count, which both the
 * non-blocking take and the blocking wait rely on.
 */
#include "platform/periodic_timer.hpp"

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace platform {

std::unique_ptr<PeriodicTimer> PeriodicTimer::create(Duration period, Error& err) {
  const int fd = ::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK);
  if (fd < 0) {
    err = systemError("timerfd_create", errno);
    return nullptr;
  }
  const TimePoint start = BootClock::now();
  itimerspec setting{};
  setting.it_value = toTimespec(start + period);
  // The interval is a plain length, passed as a time point only for the conversion.
  setting.it_interval = toTimespec(TimePoint(period));
  if (::timerfd_settime(fd, TFD_TIMER_ABSTIME, &setting, nullptr) != 0) {
    // Taken before close(), which may overwrite errno.
    err = systemError("timerfd_settime", errno);
    ::close(fd);
    return nullptr;
  }
  err = Error();
  return std::unique_ptr<PeriodicTimer>(new PeriodicTimer(fd));
}

PeriodicTimer::~PeriodicTimer() { ::close(fd_); }

unsigned long long PeriodicTimer::takeTicks() {
  std::uint64_t expirations = 0;
  for (;;) {
    // After three unread periods this gives 3, and the next call 0.
    if (::read(fd_, &expirations, sizeof expirations) == sizeof expirations) {
      return expirations;
    }
    if (errno != EINTR) {
      return 0;  // EAGAIN: no tick since the last take
    }
  }
}

unsigned long long PeriodicTimer::wait() {
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, -1);
    // Poll's result needs no check: an interrupted poll finds zero ticks and loops.
    if (auto ticks = takeTicks(); ticks > 0) {
      return ticks;
    }
  }
}

}  // namespace platform
