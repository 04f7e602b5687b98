#include "platform/logger.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace platform {

std::string expandFormat(std::string_view format, std::string_view text) {
  std::string out;
  out.reserve(format.size() + text.size());
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 'v') {
      out += text;
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

std::string formatLogLine(const std::tm& t, std::string_view message) {
  char stamp[64];
  // Fields are padded to their width and never cut: a year past 9999 keeps its digits.
  int len = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900,
                          t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  std::string line(stamp, static_cast<std::size_t>(len));
  line += message;
  if (line.back() != '\n') {
    line += '\n';
  }
  return line;
}

namespace {

std::tm localNow() {
  // The time zone is read once, at the first line; glibc falls back to UTC when the
  // system's setting cannot be read.
  static std::once_flag zoneRead;
  std::call_once(zoneRead, [] { ::tzset(); });
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (::localtime_r(&now, &local) == nullptr) {
    ::gmtime_r(&now, &local);
  }
  return local;
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;  // nowhere left to report a failing standard error
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

Logger& Logger::instance() {
  static Logger logger;
  return logger;
}

void Logger::log(std::string_view message) {
  std::tm local = localNow();
  std::string line = formatLogLine(local, message);
  std::lock_guard lock(mutex_);
  writeAll(STDERR_FILENO, line);
}

}  // namespace platform
