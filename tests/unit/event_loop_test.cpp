// The loop's deadlines, readiness and watcher lifetimes, and the periodic timer.
#include "platform/event_loop.hpp"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <thread>

#include "platform/periodic_timer.hpp"

namespace {

using namespace std::chrono_literals;
using platform::BootClock;
using platform::EventLoop;
using platform::TimePoint;

class EventLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Error err;
    loop = EventLoop::create(err);
    ASSERT_TRUE(loop) << err.text();
  }
  void runInBackground() {
    thread = std::thread([this] { EXPECT_FALSE(loop->run()); });
  }
  void TearDown() override {
    if (thread.joinable()) {
      loop->stop();
      thread.join();
    }
  }
  std::unique_ptr<EventLoop> loop;
  std::thread thread;
};

// Records when its deadline fired, after moving it reschedules times.
struct DeadlineProbe : platform::Watcher {
  DeadlineProbe(EventLoop& on, std::chrono::milliseconds every, int times)
      : loop(on), step(every), reschedules(times) {
    deadline = BootClock::now() + step;
    loop.setDeadline(*this, deadline);
  }
  void onReadable() override {}
  void onDeadline() override {
    if (reschedules-- > 0) {
      deadline += step;
      loop.setDeadline(*this, deadline);
      return;
    }
    fired.set_value(BootClock::now());
  }
  EventLoop& loop;
  std::chrono::milliseconds step;
  int reschedules;
  TimePoint deadline;
  std::promise<TimePoint> fired;
};

TEST_F(EventLoopTest, DeadlinesFireInOrderAndNotBeforeTheirTime) {
  const TimePoint begin = BootClock::now();
  DeadlineProbe late(*loop, 200ms, 0);
  DeadlineProbe early(*loop, 50ms, 0);
  DeadlineProbe moved(*loop, 40ms, 3);  // moved three times: fires at 160 ms, not 40
  auto lateFired = late.fired.get_future();
  auto earlyFired = early.fired.get_future();
  auto movedFired = moved.fired.get_future();
  runInBackground();
  ASSERT_EQ(lateFired.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(earlyFired.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(movedFired.wait_for(5s), std::future_status::ready);
  const TimePoint e = earlyFired.get();
  const TimePoint l = lateFired.get();
  EXPECT_GE(e - begin, 50ms);
  EXPECT_GE(l - begin, 200ms);
  EXPECT_LT(e, l);
  EXPECT_GE(movedFired.get() - begin, 160ms);
}

// Retires itself when its descriptor becomes readable; counts destructions.
struct ReadableProbe : platform::Watcher {
  ReadableProbe(EventLoop& on, std::atomic<int>& destructions)
      : loop(on), fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), destroyed(destructions) {
    loop.setDeadline(*this, BootClock::now() + 1h);
  }
  ~ReadableProbe() override {
    ::close(fd);
    ++destroyed;
  }
  void onReadable() override {
    loop.unwatch(fd);
    loop.retire(std::move(self));
  }
  EventLoop& loop;
  int fd;
  std::atomic<int>& destroyed;
  std::unique_ptr<platform::Watcher> self;
};

TEST_F(EventLoopTest, RetiredWatchersAreDestroyedOnceAndNeverCalledAgain) {
  std::atomic<int> destroyed{0};
  std::vector<ReadableProbe*> probes;
  for (int i = 0; i < 50; ++i) {
    auto p = std::make_unique<ReadableProbe>(*loop, destroyed);
    ASSERT_FALSE(loop->watch(*p, p->fd));
    probes.push_back(p.get());
    p->self = std::move(p);
  }
  // All readable before the loop runs: they retire in one round, and the loop must
  // not call a retired watcher with an event of the same round.
  for (auto* p : probes) {
    std::uint64_t one = 1;
    ASSERT_EQ(::write(p->fd, &one, sizeof one), 8);
  }
  runInBackground();
  for (int i = 0; i < 500 && destroyed < 50; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(destroyed, 50);
}

TEST_F(EventLoopTest, RefusedWatchGivesTheErrorNumber) {
  struct Idle : platform::Watcher {
    void onReadable() override {}
  } idle;
  const platform::Error err = loop->watch(idle, -1);
  EXPECT_EQ(err.code(), EBADF);
  EXPECT_EQ(err.text(), "epoll_ctl: Bad file descriptor");
}

TEST(PeriodicTimerTest, MissedTicksAreCoalescedAndTheGridIsKept) {
  constexpr auto period = 50ms;
  const TimePoint start = BootClock::now();
  platform::Error err;
  auto timer = platform::PeriodicTimer::create(period, err);
  ASSERT_TRUE(timer) << err.text();
  EXPECT_EQ(timer->takeTicks(), 0U) << "no tick before one period";
  EXPECT_EQ(timer->wait(), 1U);
  EXPECT_GE(BootClock::now() - start, period);
  std::this_thread::sleep_for(3 * period + period / 2);  // busy across three ticks
  EXPECT_GE(timer->takeTicks(), 3U) << "the missed ticks come as one";
  timer->wait();
  // Ticks stay on start + whole periods: the fifth one, not "last wait + period".
  EXPECT_GE(BootClock::now() - start, 5 * period);
}

}  // namespace
