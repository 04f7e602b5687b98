#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/counter.hpp"

namespace platform {

// Replaces each "%v" of format with text: the one verb of every log message.
std::string expandFormat(std::string_view format, std::string_view text);

// "2026/12/16 06:46:16 message\n": local date and time, the message, and a newline
// unless the message already ends with one.
std::string formatLogLine(const std::tm& localTime, std::string_view message);

// The process-wide logger. A line is built whole by the caller, with the time read
// when the call begins, and queued; a thread of the logger's own writes the queue to
// the sink in order, one write per line, so lines of concurrent threads never
// interleave. No caller ever waits for the sink: a sink that is merely slow still
// gets every line (the queue holds up to capacityBytes), and only when the queue is
// full, because the sink is stuck, are lines dropped, counted, and the count written
// as a line of its own as soon as the sink takes lines again.
class Logger {
 public:
  static constexpr std::size_t kDefaultCapacity = 4 << 20;

  // Standard error, for the life of the process.
  static Logger& instance();

  explicit Logger(int fd, std::size_t capacityBytes = kDefaultCapacity);
  ~Logger();  // writes what is queued, then stops the writer
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void log(std::string_view message);
  void log(std::string_view format, std::string_view errorText) {
    log(expandFormat(format, errorText));
  }
  // Waits until every line queued so far has been written, for at most wait; false
  // when the sink did not take them in time.
  bool flush(std::chrono::milliseconds wait);

  // Lines written to the sink, and lines dropped because it took nothing, so far.
  std::uint64_t linesWritten() const noexcept { return writtenCount_.value(); }
  std::uint64_t linesDropped() const noexcept { return droppedCount_.value(); }

 private:
  void writeLines();

  const int fd_;
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable queued_;
  std::condition_variable written_;
  std::deque<std::string> lines_;  // guarded by mutex_
  std::size_t queuedBytes_ = 0;    // guarded by mutex_
  std::size_t dropped_ = 0;        // guarded by mutex_
  bool writing_ = false;           // guarded by mutex_: the writer holds lines taken off lines_
  bool stopping_ = false;          // guarded by mutex_
  Counter writtenCount_;           // by the writer alone
  Counter droppedCount_;           // under mutex_
  std::thread writer_;
};

// Shorthand for the relay: logError("Read error: %v", err.text()).
inline void logError(std::string_view format, std::string_view errorText) {
  Logger::instance().log(format, errorText);
}

}  // namespace platform
