#include "platform/process.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <limits>

#include "platform/logger.hpp"

namespace platform {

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

void fatal(std::string_view format, std::string_view errorText) {
  Logger& logger = Logger::instance();
  logger.log(format, errorText);
  logger.flush(std::chrono::seconds(2));
  ::_exit(1);
}

}  // namespace platform
