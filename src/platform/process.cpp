#include "platform/process.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include "platform/logger.hpp"

namespace platform {

void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

void fatal(std::string_view format, std::string_view errorText) {
  logError(format, errorText);
  ::_exit(1);
}

}  // namespace platform
