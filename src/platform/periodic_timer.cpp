#include "platform/periodic_timer.hpp"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace platform {

PeriodicTimer::PeriodicTimer(Duration period) {
  fd_ = ::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC);
  if (fd_ < 0) {
    throw std::system_error(errno, std::generic_category(), "timerfd_create");
  }
  const TimePoint start = BootClock::now();
  itimerspec setting{};
  setting.it_value = toTimespec(start + period);
  setting.it_interval = toTimespec(TimePoint(period));
  if (::timerfd_settime(fd_, TFD_TIMER_ABSTIME, &setting, nullptr) != 0) {
    int saved = errno;
    ::close(fd_);
    throw std::system_error(saved, std::generic_category(), "timerfd_settime");
  }
}

PeriodicTimer::~PeriodicTimer() { ::close(fd_); }

unsigned long long PeriodicTimer::wait() {
  std::uint64_t expirations = 0;
  for (;;) {
    ssize_t n = ::read(fd_, &expirations, sizeof expirations);
    if (n == sizeof expirations) {
      return expirations;
    }
    if (n < 0 && errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "timerfd read");
    }
  }
}

}  // namespace platform
