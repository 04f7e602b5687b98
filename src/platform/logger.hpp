#pragma once

#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

namespace platform {

// Replaces each "%v" of format with text: the one verb of every log message.
std::string expandFormat(std::string_view format, std::string_view text);

// "2026/12/16 06:46:16 message\n": local date and time, the message, and a newline
// unless the message already ends with one.
std::string formatLogLine(const std::tm& localTime, std::string_view message);

// The process-wide logger. Each line is built whole and handed to standard error in
// one write under the logger's lock, so lines of concurrent threads never interleave.
class Logger {
 public:
  static Logger& instance();

  // Writes the line for this message; the local time is read when the call begins.
  void log(std::string_view message);
  void log(std::string_view format, std::string_view errorText) {
    log(expandFormat(format, errorText));
  }

 private:
  Logger() = default;
  std::mutex mutex_;
};

// Shorthand for the relay: logError("Read error: %v", err.text()).
inline void logError(std::string_view format, std::string_view errorText) {
  Logger::instance().log(format, errorText);
}

}  // namespace platform
