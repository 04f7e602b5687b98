#include "platform/logger.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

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
      return;  // nowhere left to report a failing sink; the line is gone
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

Logger& Logger::instance() {
  // Never destroyed: threads may log until the process ends.
  static Logger* logger = new Logger(STDERR_FILENO);
  return *logger;
}

Logger::Logger(int fd, std::size_t capacityBytes)
    : fd_(fd), capacity_(capacityBytes), writer_([this] { writeLines(); }) {}

Logger::~Logger() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  queued_.notify_one();
  writer_.join();
}

void Logger::log(std::string_view message) {
  std::string line = formatLogLine(localNow(), message);
  {
    std::lock_guard lock(mutex_);
    // Once one line is dropped, every later one is too until the count is written,
    // so that the count stands where the lines were lost.
    if (dropped_ > 0 || queuedBytes_ + line.size() > capacity_) {
      ++dropped_;
      droppedCount_.add();
      return;
    }
    queuedBytes_ += line.size();
    lines_.push_back(std::move(line));
  }
  queued_.notify_one();
}

bool Logger::flush(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  return written_.wait_for(lock, wait, [this] { return lines_.empty() && !writing_; });
}

void Logger::writeLines() {
  std::vector<std::string> batch;
  std::unique_lock lock(mutex_);
  for (;;) {
    queued_.wait(lock, [this] { return stopping_ || !lines_.empty() || dropped_ > 0; });
    if (lines_.empty() && dropped_ == 0) {
      return;  // stopping, and everything is written
    }
    // Every line dropped so far came after every line queued now: the queue was full.
    batch.assign(std::make_move_iterator(lines_.begin()), std::make_move_iterator(lines_.end()));
    lines_.clear();
    const std::size_t dropped = dropped_;
    dropped_ = 0;
    writing_ = true;
    lock.unlock();
    for (const std::string& line : batch) {
      writeAll(fd_, line);
    }
    writtenCount_.add(batch.size());
    if (dropped > 0) {
      writeAll(fd_, formatLogLine(localNow(), "Log error: " + std::to_string(dropped) +
                                                  " lines dropped, the log was not writable"));
    }
    std::size_t bytes = 0;
    for (const std::string& line : batch) {
      bytes += line.size();
    }
    lock.lock();
    // Room is given back only now: while the sink is stuck, the queue stays full.
    queuedBytes_ -= bytes;
    writing_ = false;
    written_.notify_all();
  }
}

}  // namespace platform
