#include "platform/process.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>

#include "platform/logger.hpp"

namespace platform {

void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

void ignoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

void fatal(std::string_view format, std::string_view errorText) {
  Logger& logger = Logger::instance();
  logger.log(format, errorText);
  logger.flush(std::chrono::seconds(2));
  ::_exit(1);
}

}  // namespace platform
