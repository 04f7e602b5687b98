// The log line and its "%v" verb.
#include "platform/logger.hpp"

#include <gtest/gtest.h>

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

}  // namespace
