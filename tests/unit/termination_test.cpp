// A termination signal ends the process by that signal, after the work it waits for or
// its bound, whichever comes first.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string_view>
#include <thread>

#include "platform/process.hpp"

namespace {

using namespace std::chrono_literals;

void say(std::string_view text) { [[maybe_unused]] auto n = ::write(2, text.data(), text.size()); }

struct Case {
  const char* name;
  int signal;
  bool windsDown;       // onTermination was called
  bool workEnds;        // its one party finishes
  const char* printed;  // what the process wrote before it ended, as a pattern
};

class TerminationTest : public ::testing::TestWithParam<Case> {};

// In a process of its own: the signal handling, a party that finishes or not, the signal.
[[noreturn]] void terminate(const Case& c) {
  platform::watchTerminationSignals();
  std::promise<void> asked;
  if (c.windsDown) {
    platform::onTermination(
        [&asked] {
          say("wound down\n");
          asked.set_value();
        },
        1, 300ms);
  }
  std::thread([&c, &asked] {
    asked.get_future().wait();
    if (c.workEnds) {
      std::this_thread::sleep_for(50ms);
      say("work done\n");
      platform::terminationWorkDone();
    }
  }).detach();
  ::kill(::getpid(), c.signal);
  for (;;) {
    std::this_thread::sleep_for(1h);
  }
}

TEST_P(TerminationTest, EndsByTheSignalAfterItsWorkOrItsBound) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process with no other thread
  const Case& c = GetParam();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(terminate(c), ::testing::KilledBySignal(c.signal), c.printed);
  // Generous: a loaded machine; the bound itself is 300 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TerminationTest,
    ::testing::Values(Case{"BeforeAnyWorkRuns", SIGTERM, false, false, "^$"},
                      Case{"AfterTheWork", SIGTERM, true, true, "^wound down\nwork done\n$"},
                      Case{"InterruptedAfterTheWork", SIGINT, true, true,
                           "^wound down\nwork done\n$"},
                      Case{"AtTheBoundIfTheWorkNeverEnds", SIGTERM, true, false, "^wound down\n$"}),
    [](const auto& c) { return std::string(c.param.name); });

}  // namespace
