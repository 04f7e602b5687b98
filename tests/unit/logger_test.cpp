// The log line and its "%v" verb.
#include "platform/logger.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <sstream>
#include <thread>
#include <vector>

namespace {

std::tm at(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

TEST(LogLineTest, DateAndTimeArePaddedAndNeverCut) {
  EXPECT_EQ(platform::formatLogLine(at(2026, 1, 2, 3, 4, 5), "Read error: x"),
            "2026/01/02 03:04:05 Read error: x\n");
  EXPECT_EQ(platform::formatLogLine(at(987, 12, 31, 23, 59, 59), "m"), "0987/12/31 23:59:59 m\n");
  EXPECT_EQ(platform::formatLogLine(at(12345, 6, 7, 8, 9, 10), "m"), "12345/06/07 08:09:10 m\n");
}

TEST(LogLineTest, NewlineAddedOnlyWhenMissing) {
  const std::tm t = at(2026, 12, 16, 6, 46, 16);
  EXPECT_EQ(platform::formatLogLine(t, "done\n"), "2026/12/16 06:46:16 done\n");
  EXPECT_EQ(platform::formatLogLine(t, ""), "2026/12/16 06:46:16 \n");
}

TEST(LogFormatTest, VerbPrintsTheErrorTextUnquotedAndUncut) {
  const std::string longText(5000, 'e');
  EXPECT_EQ(platform::expandFormat("Dial server error: %v", longText),
            "Dial server error: " + longText);
  EXPECT_EQ(platform::expandFormat("Read error: %v", "say \"%d\" 100%"),
            "Read error: say \"%d\" 100%");
  EXPECT_EQ(platform::expandFormat("no verb", "x"), "no verb");
  EXPECT_EQ(platform::expandFormat("trailing %", "x"), "trailing %");
}

// Messages "line N" logged through a logger on a pipe, and what came out of the pipe.
class LoggerSinkTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::pipe(fds), 0); }
  void TearDown() override {
    if (fds[0] >= 0) {
      ::close(fds[0]);
    }
  }

  // Reads the pipe to its end, pausing after every chunk: a slow reader.
  void startReading(std::chrono::microseconds pause) {
    reader = std::thread([this, pause] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
        out.append(buf, static_cast<std::size_t>(n));
        std::this_thread::sleep_for(pause);
      }
    });
  }
  // Ends the logger (it writes what is queued), closes the pipe, waits for the reader.
  std::vector<std::string> finish(std::unique_ptr<platform::Logger> logger) {
    logger.reset();
    ::close(fds[1]);
    reader.join();
    std::vector<std::string> messages;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      messages.push_back(line.substr(20));  // without "YYYY/MM/DD HH:MM:SS "
    }
    return messages;
  }

  int fds[2] = {-1, -1};
  std::thread reader;
  std::string out;
};

TEST_F(LoggerSinkTest, SlowReaderGetsEveryLineInOrder) {
  auto logger = std::make_unique<platform::Logger>(fds[1]);
  constexpr int kLines = 3000;  // about 60 KiB more than the pipe holds
  startReading(std::chrono::microseconds(200));
  for (int i = 0; i < kLines; ++i) {
    logger->log("line " + std::to_string(i) + std::string(40, '.'));
  }
  const auto messages = finish(std::move(logger));
  ASSERT_EQ(messages.size(), static_cast<std::size_t>(kLines));
  for (int i = 0; i < kLines; ++i) {
    EXPECT_EQ(messages[static_cast<std::size_t>(i)].rfind("line " + std::to_string(i) + ".", 0),
              0U);
  }
}

TEST_F(LoggerSinkTest, StuckSinkNeverHoldsTheCallerAndTheLossIsCounted) {
  auto logger = std::make_unique<platform::Logger>(fds[1], 16 << 10);
  constexpr int kLines = 5000;  // far more than the pipe and the queue hold together
  // Nobody reads: a logging call that waited for the sink would never return.
  auto logging = std::async(std::launch::async, [&] {
    for (int i = 0; i < kLines; ++i) {
      logger->log("line " + std::to_string(i));
    }
  });
  const bool returned = logging.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "a logging call waited for a stuck sink";
  startReading(std::chrono::microseconds(0));
  logging.wait();
  // A line after the sink came back: it follows the count of the lost ones.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  logger->log("after");
  const auto messages = finish(std::move(logger));
  ASSERT_GE(messages.size(), 3U);
  EXPECT_EQ(messages.back(), "after");
  // Lines come whole and in order; where some were lost, a count stands in their place.
  const std::string countPrefix = "Log error: ";
  const std::string countSuffix = " lines dropped, the log was not writable";
  int expected = 0;
  int counted = 0;
  for (std::size_t i = 0; i + 1 < messages.size(); ++i) {
    const std::string& m = messages[i];
    if (m.rfind(countPrefix, 0) == 0) {
      ASSERT_GE(m.size(), countPrefix.size() + countSuffix.size()) << m;
      EXPECT_EQ(m.substr(m.size() - countSuffix.size()), countSuffix);
      const int dropped = std::stoi(m.substr(countPrefix.size()));
      expected += dropped;
      counted += dropped;
      continue;
    }
    ASSERT_EQ(m, "line " + std::to_string(expected)) << "at message " << i;
    ++expected;
  }
  EXPECT_EQ(expected, kLines) << "lost lines were not all counted";
  EXPECT_GT(counted, 0) << "nothing was dropped: the sink was not stuck";
}

}  // namespace
