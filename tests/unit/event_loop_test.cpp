// The loop's deadlines, readiness and watcher lifetimes, and the periodic timer.
#include "platform/event_loop.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <mutex>
#include <thread>

#include "platform/periodic_timer.hpp"
#include "platform/udp_socket.hpp"
#include "support/peers.hpp"

namespace {

using namespace std::chrono_literals;
using platform::BootClock;
using platform::EventLoop;
using platform::Poller;
using platform::TimePoint;

// Every behaviour of the loop holds with either poller.
class EventLoopTest : public ::testing::TestWithParam<Poller> {
 protected:
  void SetUp() override {
    if (GetParam() == Poller::ioUring && !platform::IoRing::available()) {
      GTEST_SKIP() << "this system refuses io_uring";
    }
    platform::Error err;
    loop = EventLoop::create(err, GetParam());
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

TEST_P(EventLoopTest, DeadlinesFireInOrderAndNotBeforeTheirTime) {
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

TEST_P(EventLoopTest, RetiredWatchersAreDestroyedOnceAndNeverCalledAgain) {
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

TEST_P(EventLoopTest, RefusedWatchGivesTheErrorNumber) {
  if (GetParam() == Poller::ioUring) {
    GTEST_SKIP() << "a refused poll ends run() instead";
  }
  struct Idle : platform::Watcher {
    void onReadable() override {}
  } idle;
  const platform::Error err = loop->watch(idle, -1);
  EXPECT_EQ(err.code(), EBADF);
  EXPECT_EQ(err.text(), "epoll_ctl: Bad file descriptor");
}

// A session's socket on io_uring: an armed receive, its datagrams and its end.
struct ReceivingProbe : platform::Watcher {
  explicit ReceivingProbe(EventLoop& on) : loop(on) {}
  ~ReceivingProbe() override { destroyed = true; }
  void onReadable() override {}
  void onDatagram(std::span<const std::byte> bytes) override {
    const std::string payload(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::lock_guard lock(mutex);
    got.push_back(payload);
    if (payload == "retire" && self) {
      loop.retire(std::move(self));
    }
  }
  void onReceiveFailed() override {
    std::lock_guard lock(mutex);
    failed = true;
  }
  bool receiveFailed() {
    std::lock_guard lock(mutex);
    return failed;
  }
  std::vector<std::string> received() {
    std::lock_guard lock(mutex);
    return got;
  }
  EventLoop& loop;
  std::mutex mutex;
  std::vector<std::string> got;
  bool failed = false;
  static inline std::atomic<bool> destroyed{false};
  std::unique_ptr<platform::Watcher> self;
};

TEST_P(EventLoopTest, ArmedReceiveDeliversEveryDatagramInOrderUntilItsWatcherRetires) {
  if (GetParam() != Poller::ioUring) {
    GTEST_SKIP() << "armed receives are io_uring's";
  }
  platform::Error err;
  platform::UdpSocket peer = platform::UdpSocket::bindTo(testsupport::ipv4("127.0.0.1", 0), err);
  platform::UdpSocket conn = platform::UdpSocket::dial(peer.localAddress(), err);
  ASSERT_FALSE(err) << err.text();
  // The peer's port is closed for a moment: the ICMP report that the next send brings
  // is no failure and stops nothing.
  const auto peerAddr = peer.localAddress();
  peer.close();
  conn.send(reinterpret_cast<const std::byte*>("x"), 1);
  peer = platform::UdpSocket::bindTo(peerAddr, err);
  ASSERT_FALSE(err) << err.text();

  auto probe = std::make_unique<ReceivingProbe>(*loop);
  ReceivingProbe* p = probe.get();
  p->self = std::move(probe);
  ReceivingProbe::destroyed = false;
  loop->receiveEach(*p, conn.fd());
  runInBackground();
  // Empty datagrams and the largest ones, more than the ring has buffers, in order;
  // sent in bursts that the socket's receive buffer holds.
  std::vector<std::string> sent;
  for (int i = 0; i < 600; ++i) {
    const std::size_t size = i % 3 == 0 ? 0 : i % 50 == 7 ? 65507 : 10;
    std::string payload(size, char('a' + i % 26));
    if (size >= 4) {
      payload.replace(0, 4, std::to_string(1000 + i));
    }
    sent.push_back(payload);
    ASSERT_FALSE(peer.sendTo(reinterpret_cast<const std::byte*>(payload.data()), payload.size(),
                             conn.localAddress())
                     .err);
    for (int wait = 0; wait < 100 && i % 20 == 19 && p->received().size() < sent.size(); ++wait) {
      std::this_thread::sleep_for(2ms);
    }
  }
  for (int i = 0; i < 300 && p->received().size() < sent.size(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  const std::vector<std::string> got = p->received();
  ASSERT_EQ(got.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    ASSERT_TRUE(got[i] == sent[i])
        << "datagram " << i << " differs: " << got[i].size() << " bytes, sent " << sent[i].size();
  }
  // Under the probe's lock, which its last datagram takes before the probe goes: the
  // test's last look at it comes before its destruction (as ThreadSanitizer sees it).
  EXPECT_FALSE(p->receiveFailed());
  // Retired from within its own datagram: destroyed once, and nothing reaches it after.
  ASSERT_FALSE(
      peer.sendTo(reinterpret_cast<const std::byte*>("retire"), 6, conn.localAddress()).err);
  for (int i = 0; i < 300 && !ReceivingProbe::destroyed; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(ReceivingProbe::destroyed);
  ASSERT_FALSE(peer.sendTo(reinterpret_cast<const std::byte*>("late"), 4, conn.localAddress()).err);
  std::this_thread::sleep_for(50ms);
}

// Counts the datagrams that its socket's armed receive delivers; the first asks the
// loop to drain, as a termination signal does.
struct DrainingProbe : platform::Watcher {
  explicit DrainingProbe(EventLoop& on) : loop(on) {}
  void onReadable() override {}
  void onDatagram(std::span<const std::byte> /*bytes*/) override {
    ++taken;
    if (!drainAsked) {
      drainAsked = true;
      loop.drain();
    }
  }
  void onReceiveFailed() override { failed = true; }
  EventLoop& loop;
  int taken = 0;
  bool failed = false;
  static inline bool drainAsked = false;  // on the loop's thread
};

TEST_P(EventLoopTest, DrainHandsOverWhatTheRingTookAndLeavesTheRestInTheSockets) {
  if (GetParam() != Poller::ioUring) {
    GTEST_SKIP() << "on epoll a datagram leaves its socket only in a watcher's own call";
  }
  // Many descriptors become readable and many sockets get a datagram while the loop's
  // thread is out of the ring: the ring takes what it can into its buffers ahead of
  // the watchers, and the first datagram handed over asks for the drain. Each datagram
  // is then handed over or still waits in its socket, and no receive counts the
  // drain's cancel as a failure (a session would end for it, and leave the store).
  constexpr int kReadable = 200;
  constexpr int kSockets = 100;
  struct Gate : platform::Watcher {
    void onReadable() override {
      entered.set_value();
      opened.get_future().wait();
      std::uint64_t count;
      [[maybe_unused]] auto n = ::read(fd, &count, sizeof count);
    }
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    std::promise<void> entered;
    std::promise<void> opened;
  } gate;
  struct Readable : platform::Watcher {
    void onReadable() override {
      std::uint64_t count;
      [[maybe_unused]] auto n = ::read(fd, &count, sizeof count);
    }
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  };
  std::vector<std::unique_ptr<Readable>> readable;
  ASSERT_FALSE(loop->watch(gate, gate.fd));
  for (int i = 0; i < kReadable; ++i) {
    readable.push_back(std::make_unique<Readable>());
    ASSERT_FALSE(loop->watch(*readable.back(), readable.back()->fd));
  }
  platform::Error err;
  platform::UdpSocket peer = platform::UdpSocket::bindTo(testsupport::ipv4("127.0.0.1", 0), err);
  ASSERT_FALSE(err) << err.text();
  std::vector<platform::UdpSocket> conns;
  std::vector<std::unique_ptr<DrainingProbe>> probes;
  DrainingProbe::drainAsked = false;
  for (int i = 0; i < kSockets; ++i) {
    conns.push_back(platform::UdpSocket::dial(peer.localAddress(), err));
    ASSERT_FALSE(err) << err.text();
    probes.push_back(std::make_unique<DrainingProbe>(*loop));
    loop->receiveEach(*probes.back(), conns.back().fd());
  }
  runInBackground();
  // While the loop's thread is out of the ring, in the gate: everything happens at once.
  const std::uint64_t one = 1;
  ASSERT_EQ(::write(gate.fd, &one, sizeof one), 8);
  ASSERT_EQ(gate.entered.get_future().wait_for(5s), std::future_status::ready);
  for (const auto& r : readable) {
    ASSERT_EQ(::write(r->fd, &one, sizeof one), 8);
  }
  for (const auto& c : conns) {
    ASSERT_FALSE(peer.sendTo(reinterpret_cast<const std::byte*>("x"), 1, c.localAddress()).err);
  }
  gate.opened.set_value();
  thread.join();  // run() returns once drained

  // Each datagram was handed over, or is still in its socket for whoever holds it next.
  for (int i = 0; i < kSockets; ++i) {
    char buf[8];
    const int waiting = ::recv(conns[i].fd(), buf, sizeof buf, MSG_DONTWAIT) == 1 ? 1 : 0;
    EXPECT_EQ(probes[i]->taken + waiting, 1) << "socket " << i;
    EXPECT_FALSE(probes[i]->failed) << "socket " << i << ": the drain's cancel is no failure";
  }
  for (const auto& r : readable) {
    ::close(r->fd);
  }
  ::close(gate.fd);
}

INSTANTIATE_TEST_SUITE_P(Pollers, EventLoopTest, ::testing::Values(Poller::epoll, Poller::ioUring),
                         [](const auto& poller) {
                           return poller.param == Poller::epoll ? "Epoll" : "IoUring";
                         });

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
