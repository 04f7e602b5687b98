// The loop's deadlines and watcher lifetimes, and the periodic timer.
#include "platform/event_loop.hpp"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "platform/periodic_timer.hpp"

namespace {

using namespace std::chrono_literals;
using platform::BootClock;
using platform::EventLoop;
using platform::TimePoint;

// Records when its deadline fired; optionally sets a new one instead of retiring.
struct DeadlineProbe : platform::Watcher {
  DeadlineProbe(std::chrono::milliseconds first, std::promise<TimePoint>& fired,
                int reschedules = 0)
      : first(first), fired(fired), reschedules(reschedules) {}
  void start(EventLoop& l) override {
    loop = &l;
    startedAt = BootClock::now();
    deadline = startedAt + first;
    loop->setDeadline(*this, deadline);
  }
  void onReadable() override {}
  void onDeadline() override {
    if (reschedules-- > 0) {
      deadline += first;
      loop->setDeadline(*this, deadline);
      return;
    }
    firedAt = BootClock::now();
    fired.set_value(firedAt);
    loop->retire(*this);
  }
  std::chrono::milliseconds first;
  std::promise<TimePoint>& fired;
  int reschedules;
  EventLoop* loop = nullptr;
  TimePoint startedAt{}, deadline{}, firedAt{};
};

class EventLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    thread = std::thread([this] { loop.run(); });
  }
  void TearDown() override {
    loop.stop();
    thread.join();
  }
  EventLoop loop;
  std::thread thread;
};

TEST_F(EventLoopTest, DeadlinesFireInOrderAndNotBeforeTheirTime) {
  std::promise<TimePoint> late, early;
  auto lateFired = late.get_future();
  auto earlyFired = early.get_future();
  const TimePoint begin = BootClock::now();
  ASSERT_TRUE(loop.adopt(std::make_unique<DeadlineProbe>(200ms, late), -1, begin));
  ASSERT_TRUE(loop.adopt(std::make_unique<DeadlineProbe>(50ms, early), -1, begin));
  ASSERT_EQ(earlyFired.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(lateFired.wait_for(5s), std::future_status::ready);
  const TimePoint e = earlyFired.get();
  const TimePoint l = lateFired.get();
  EXPECT_GE(e - begin, 50ms);
  EXPECT_GE(l - begin, 200ms);
  EXPECT_LT(e, l);
}

TEST_F(EventLoopTest, MovedDeadlineDoesNotFireAtItsOldTime) {
  std::promise<TimePoint> fired;
  auto f = fired.get_future();
  const TimePoint begin = BootClock::now();
  ASSERT_TRUE(loop.adopt(std::make_unique<DeadlineProbe>(40ms, fired, 3), -1, begin));
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_GE(f.get() - begin, 160ms);
}

// Retires itself when its descriptor becomes readable; counts destructions.
struct ReadableProbe : platform::Watcher {
  ReadableProbe(int fd, std::atomic<int>& destroyed) : fd(fd), destroyed(destroyed) {}
  ~ReadableProbe() override { ++destroyed; }
  void start(EventLoop& l) override {
    loop = &l;
    loop->setDeadline(*this, BootClock::now() + 1h);
  }
  void onReadable() override {
    loop->unwatch(fd);
    loop->retire(*this);
  }
  void onDeadline() override {}
  int fd;
  std::atomic<int>& destroyed;
  EventLoop* loop = nullptr;
};

TEST_F(EventLoopTest, RetiredWatchersAreDestroyedOnce) {
  std::atomic<int> destroyed{0};
  std::vector<int> fds;
  for (int i = 0; i < 50; ++i) {
    fds.push_back(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    ASSERT_TRUE(loop.adopt(std::make_unique<ReadableProbe>(fds.back(), destroyed), fds.back(),
                           BootClock::now() + 1h));
  }
  std::this_thread::sleep_for(20ms);
  for (int fd : fds) {
    std::uint64_t one = 1;
    ASSERT_EQ(::write(fd, &one, sizeof one), 8);
  }
  for (int i = 0; i < 500 && destroyed < 50; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(destroyed, 50);
  for (int fd : fds) {
    ::close(fd);
  }
}

TEST(PeriodicTimerTest, MissedTicksAreCoalescedAndTheGridIsKept) {
  constexpr auto period = 50ms;
  const TimePoint start = BootClock::now();
  platform::PeriodicTimer timer(period);
  EXPECT_EQ(timer.wait(), 1U);
  EXPECT_GE(BootClock::now() - start, period);
  std::this_thread::sleep_for(3 * period + period / 2);  // busy across three ticks
  EXPECT_GE(timer.wait(), 3U) << "the missed ticks come as one";
  timer.wait();
  // Ticks stay on start + whole periods: the fifth one, not "last wait + period".
  const auto elapsed = BootClock::now() - start;
  EXPECT_GE(elapsed, 5 * period);
}

}  // namespace

namespace {

// Counts its start and its events in order, for the adoption test below.
struct OrderProbe : platform::Watcher {
  OrderProbe(int fd, std::promise<bool>& readable) : fd(fd), readable(readable) {}
  void start(EventLoop& l) override {
    loop = &l;
    started = true;
    loop->setDeadline(*this, BootClock::now() + 1h);
  }
  void onReadable() override {
    loop->unwatch(fd);
    readable.set_value(started);
    loop->retire(*this);
  }
  void onDeadline() override {}
  int fd;
  std::promise<bool>& readable;
  bool started = false;
  EventLoop* loop = nullptr;
};

TEST_F(EventLoopTest, AdoptedWatcherStartsBeforeItsFirstEventWithoutAWakeUp) {
  // The loop sleeps with a timer an hour away, so adopting a watcher due to start
  // within two hours does not wake it: the watcher's own event must.
  std::promise<TimePoint> unused;
  ASSERT_TRUE(loop.adopt(std::make_unique<DeadlineProbe>(3600s, unused), -1, BootClock::now()));
  std::this_thread::sleep_for(50ms);
  const int fd = ::eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);  // readable at once
  std::promise<bool> readable;
  auto startedFirst = readable.get_future();
  ASSERT_TRUE(loop.adopt(std::make_unique<OrderProbe>(fd, readable), fd, BootClock::now() + 2h));
  ASSERT_EQ(startedFirst.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(startedFirst.get()) << "an event reached a watcher that had not started";
  ::close(fd);
}

}  // namespace
