// One relay worker on loopback: both directions, and how its sessions end.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/un.h>

#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "platform/service_manager.hpp"
#include "relay/kernel_path.hpp"
#include "relay/relay_worker.hpp"
#include "relay/session_store.hpp"
#include "support/fake_manager.hpp"
#include "support/peers.hpp"
#include "support/syscall_faults.hpp"

namespace {

using namespace std::chrono_literals;
using platform::DatagramBatch;
using platform::Error;
using platform::UdpSocket;
using testsupport::ipv4;

class WorkerTest : public ::testing::Test {
 protected:
  static constexpr auto kTimeout = 400ms;
  static constexpr auto kCleanup = 100ms;

  // The data path under test; the injected failures are of epoll's system calls.
  virtual platform::Poller poller() const { return platform::Poller::epoll; }

  void SetUp() override {
    if (poller() == platform::Poller::ioUring && !platform::IoRing::available()) {
      GTEST_SKIP() << "this system refuses io_uring";
    }
    Error err;
    upstream = UdpSocket::bindTo(ipv4("127.0.0.1", 0), err);
    client = UdpSocket::bindTo(ipv4("127.0.0.1", 0), err);
    auto conns = testsupport::listenOnAFreePort(1, err);
    ASSERT_FALSE(err) << err.text();
    const std::uint16_t port = conns.front().localAddress().port();
    relayAddr = ipv4("127.0.0.1", port);
    listeningFd = conns.front().fd();
    relay::Settings settings{
        .upstreamHost = "unused", .Timeout = sessionTimeout(), .CleanupIntvl = kCleanup};
    auto loop = platform::EventLoop::create(err, poller());
    ASSERT_FALSE(err) << err.text();
    std::unique_ptr<platform::BatchSender> sender;
    if (poller() == platform::Poller::ioUring) {
      sender = platform::BatchSender::create(err);
      ASSERT_FALSE(err) << err.text();
    }
    auto ticker = platform::PeriodicTimer::create(kCleanup, err);
    ASSERT_FALSE(err);
    worker = std::make_unique<relay::RelayWorker>(
        std::move(loop), std::move(conns.front()), upstream.localAddress(), settings,
        std::move(ticker), nullptr, std::move(sender), store(), kernel());
    ASSERT_FALSE(worker->start());
    if (startsAtOnce()) {
      startWorker();
    }
  }
  void TearDown() override {
    if (thread.joinable()) {
      worker->stop();
      thread.join();
    }
  }
  // Whether SetUp starts the worker's thread, or the test does, after setting things up.
  virtual bool startsAtOnce() const { return true; }
  // The silence that ends a session: short, for the tests of sessions that end.
  virtual platform::Duration sessionTimeout() const { return kTimeout; }
  virtual relay::SessionStore* store() { return nullptr; }
  virtual relay::KernelPath* kernel() { return nullptr; }
  void startWorker() {
    thread = std::thread([this] { EXPECT_FALSE(worker->run()); });
  }

  static std::optional<std::pair<std::string, platform::SocketAddress>> receive(UdpSocket& s,
                                                                                int waitMs = 1000) {
    pollfd p{s.fd(), POLLIN, 0};
    if (::poll(&p, 1, waitMs) != 1) {
      return std::nullopt;
    }
    DatagramBatch one(1, 2048);
    if (s.receiveBatch(one).err || one.size() != 1) {
      return std::nullopt;
    }
    return std::make_pair(std::string(reinterpret_cast<const char*>(one.data(0)), one.length(0)),
                          one.address(0));
  }
  static void send(UdpSocket& s, const std::string& payload, const platform::SocketAddress& to) {
    ASSERT_FALSE(
        s.sendTo(reinterpret_cast<const std::byte*>(payload.data()), payload.size(), to).err);
  }
  // The upstream port that carries the client's next datagram.
  std::uint16_t sessionPort() {
    send(client, "probe", relayAddr);
    auto d = receive(upstream);
    EXPECT_TRUE(d);
    return d ? d->second.port() : 0;
  }

  UdpSocket upstream;
  UdpSocket client;
  platform::SocketAddress relayAddr;
  int listeningFd = -1;
  std::unique_ptr<relay::RelayWorker> worker;
  std::thread thread;
};

// The behaviours that hold on either data path.
class DataPathTest : public WorkerTest, public ::testing::WithParamInterface<platform::Poller> {
 protected:
  platform::Poller poller() const override { return GetParam(); }
};

TEST_P(DataPathTest, RelaysBothWaysInOrderEmptyDatagramsIncluded) {
  std::optional<platform::SocketAddress> session;
  for (const std::string payload : {"a", "", "bc"}) {
    send(client, payload, relayAddr);
    auto d = receive(upstream);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->first, payload);
    if (session) {
      EXPECT_EQ(d->second.text(), session->text()) << "one client, one upstream socket";
    }
    session = d->second;
  }
  for (const std::string payload : {"x", "", "yz"}) {
    send(upstream, payload, *session);
  }
  for (const std::string payload : {"x", "", "yz"}) {
    auto d = receive(client);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->first, payload);
    EXPECT_EQ(d->second.text(), relayAddr.text()) << "replies come from the address asked";
  }
}

TEST_P(DataPathTest, UpstreamSilenceEndsTheSessionAndRepliesPutItOff) {
  const std::uint16_t first = sessionPort();
  const platform::SocketAddress session = ipv4("127.0.0.1", first);
  // Replies every half timeout keep the reader's deadline ahead, while the client
  // keeps sending too.
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(kTimeout / 2);
    send(upstream, "tick", session);
    ASSERT_TRUE(receive(client));
    EXPECT_EQ(sessionPort(), first);
  }
  // Then the upstream falls silent while the client goes on: a new session follows.
  std::this_thread::sleep_for(kTimeout + kTimeout / 2);
  EXPECT_NE(sessionPort(), first);
}

TEST_P(DataPathTest, ClientSilenceEndsTheSessionWhateverTheUpstreamSends) {
  const std::uint16_t first = sessionPort();
  const platform::SocketAddress session = ipv4("127.0.0.1", first);
  const auto start = std::chrono::steady_clock::now();
  bool cut = false;
  while (std::chrono::steady_clock::now() - start < kTimeout + kCleanup + 1s) {
    send(upstream, "update", session);
    if (!receive(client)) {
      cut = true;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(cut) << "replies kept a silent client's session alive";
  EXPECT_GT(std::chrono::steady_clock::now() - start, kTimeout);
  EXPECT_NE(sessionPort(), first);
}

TEST_P(DataPathTest, RepliesLeaveFromTheAddressTheClientLastSentTo) {
  // The listening socket takes every local address; the client moves from one to
  // another (a renumbering, a virtual address moving), keeping its session.
  std::optional<std::uint16_t> sessionPort;
  for (const char* sentTo : {"127.0.0.1", "127.0.0.2", "127.0.0.1"}) {
    send(client, "hello", ipv4(sentTo, relayAddr.port()));
    auto d = receive(upstream);
    ASSERT_TRUE(d);
    if (sessionPort) {
      EXPECT_EQ(d->second.port(), *sessionPort) << "one client, one session";
    }
    sessionPort = d->second.port();
    send(upstream, "reply", d->second);
    auto reply = receive(client);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->second.text(), ipv4(sentTo, relayAddr.port()).text());
  }
}

INSTANTIATE_TEST_SUITE_P(Pollers, DataPathTest,
                         ::testing::Values(platform::Poller::epoll, platform::Poller::ioUring),
                         [](const auto& poller) {
                           return poller.param == platform::Poller::epoll ? "Epoll" : "IoUring";
                         });

// What a test does to meet an injected failure.
enum class Trigger {
  clientSends,     // the known client sends a datagram
  newClientSends,  // a client seen for the first time sends one
  upstreamReplies  // the upstream server answers the known client
};

struct Injected {
  const char* name;
  testsupport::Call call;
  bool onListeningSocket;  // else on any other descriptor
  int errnum;
  bool retryFailsToo;  // the single send that follows a failed batch fails the same way
  Trigger trigger;
  const char* expectedLine;  // "" for none; {L} the listening port, {S} the session's, {U}
                             // the upstream's, {C} the client's
  bool datagramLost;         // the triggering datagram never arrives
  bool sessionEnds;          // the client's next datagram opens a new session
  std::optional<relay::Loss> lost = std::nullopt;  // the one loss counted, if any
};

void PrintTo(const Injected& c, std::ostream* os) { *os << c.name; }

class InjectedFailureTest : public WorkerTest, public ::testing::WithParamInterface<Injected> {
 protected:
  void TearDown() override {
    testsupport::clearFailures();
    WorkerTest::TearDown();
  }
  std::string expand(std::string line, std::uint16_t session, std::uint16_t clientPort) {
    const std::pair<const char*, std::string> names[] = {
        {"{L}", std::to_string(relayAddr.port())},
        {"{S}", std::to_string(session)},
        {"{U}", std::to_string(upstream.localAddress().port())},
        {"{C}", std::to_string(clientPort)}};
    for (const auto& [name, value] : names) {
      for (auto at = line.find(name); at != std::string::npos; at = line.find(name)) {
        line.replace(at, 3, value);
      }
    }
    return line;
  }
};

// Each failure writes its one line (or none), loses at most its own datagram, and the
// next datagram is relayed.
TEST_P(InjectedFailureTest, OneLineAtMostOneDatagramAndTheRelayGoesOn) {
  const Injected& c = GetParam();
  const std::uint16_t session = sessionPort();
  const platform::SocketAddress sessionAddr = ipv4("127.0.0.1", session);
  testsupport::CapturedLog log;
  testsupport::injectFailure(c.call, c.errnum, c.onListeningSocket ? listeningFd : -1,
                             c.onListeningSocket ? -1 : listeningFd);
  if (c.retryFailsToo) {
    testsupport::injectFailure(testsupport::Call::sendmsg, c.errnum, listeningFd);
  }
  Error err;
  UdpSocket newcomer = UdpSocket::bindTo(ipv4("127.0.0.1", 0), err);
  std::optional<std::pair<std::string, platform::SocketAddress>> arrived;
  // Well within the session's timeout, which must not pass here.
  constexpr int kWaitMs = 150;
  std::uint16_t clientPort = client.localAddress().port();
  switch (c.trigger) {
    case Trigger::clientSends:
      send(client, "triggered", relayAddr);
      arrived = receive(upstream, kWaitMs);
      break;
    case Trigger::newClientSends:
      clientPort = newcomer.localAddress().port();
      send(newcomer, "triggered", relayAddr);
      arrived = receive(upstream, kWaitMs);
      break;
    case Trigger::upstreamReplies:
      send(upstream, "triggered", sessionAddr);
      arrived = receive(client, kWaitMs);
      break;
  }
  EXPECT_EQ(!arrived, c.datagramLost) << (arrived ? arrived->first : "nothing arrived");
  const std::vector<std::string> expected =
      *c.expectedLine ? std::vector<std::string>{expand(c.expectedLine, session, clientPort)}
                      : std::vector<std::string>{};
  EXPECT_EQ(log.messages(), expected);
  // The relay goes on: both ways, for the known client and the newcomer alike.
  const std::uint16_t next = sessionPort();
  EXPECT_EQ(next != session, c.sessionEnds);
  send(upstream, "reply", ipv4("127.0.0.1", next));
  auto reply = receive(client);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->first, "reply");
  send(newcomer, "newcomer", relayAddr);
  auto d = receive(upstream);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->first, "newcomer");
  // The counters, read from this thread while the worker's runs: the failure's one
  // loss, and a session ended by its failed receive.
  const relay::WorkerCounters& counted = worker->counters();
  for (std::size_t why = 0; why < relay::kLosses; ++why) {
    const bool counts = c.lost && static_cast<std::size_t>(*c.lost) == why;
    EXPECT_EQ(counted.lost[why].value(), counts ? 1U : 0U) << "loss cause " << why;
  }
  EXPECT_EQ(
      counted.sessionsEnded[static_cast<std::size_t>(relay::SessionEnd::receiveFailure)].value(),
      c.sessionEnds ? 1U : 0U);
  EXPECT_EQ(counted.sessionsOpen(), 2U);  // the known client's and the newcomer's
}

using testsupport::Call;
INSTANTIATE_TEST_SUITE_P(
    Failures, InjectedFailureTest,
    ::testing::Values(
        Injected{"ListeningReceiveFails", Call::recvmmsg, true, ENOMEM, false, Trigger::clientSends,
                 "Read error: read udp [::]:{L}: recvmmsg: Cannot allocate memory", false, false},
        Injected{"WatchOfANewSocketFails", Call::epollCtlAdd, false, ENOSPC, false,
                 Trigger::newClientSends,
                 "Dial server error: dial udp 127.0.0.1:{U}: epoll_ctl: No space left on device",
                 true, false, relay::Loss::dialFailure},
        Injected{"ReplyBatchFailsItsRetrySucceeds", Call::sendmmsg, true, ENOBUFS, false,
                 Trigger::upstreamReplies, "", false, false},
        Injected{"ReplyFailsTwice", Call::sendmmsg, true, EPERM, true, Trigger::upstreamReplies,
                 "Forward to client error: write udp [::]:{L}->127.0.0.1:{C}: sendto: Operation "
                 "not permitted",
                 true, false, relay::Loss::sendToClient},
        Injected{"ReplyWouldWait", Call::sendmmsg, true, EAGAIN, true, Trigger::upstreamReplies,
                 "Forward to client error: write udp [::]:{L}->127.0.0.1:{C}: sendto: Resource "
                 "temporarily unavailable",
                 true, false, relay::Loss::sendToClient},
        Injected{"UpstreamSendFails", Call::sendmmsg, false, EPERM, false, Trigger::clientSends,
                 "Forward to server error: write udp 127.0.0.1:{S}->127.0.0.1:{U}: send: "
                 "Operation not permitted",
                 true, false, relay::Loss::sendToUpstream},
        Injected{"UpstreamSendWouldWait", Call::sendmmsg, false, EAGAIN, false,
                 Trigger::clientSends,
                 "Forward to server error: write udp 127.0.0.1:{S}->127.0.0.1:{U}: send: "
                 "Resource temporarily unavailable",
                 true, false, relay::Loss::sendToUpstream},
        Injected{"UpstreamSendMeetsAnIcmpReport", Call::sendmmsg, false, EHOSTUNREACH, false,
                 Trigger::clientSends, "", false, false},
        Injected{"UpstreamReceiveMeetsAnIcmpReport", Call::recvmmsg, false, EACCES, false,
                 Trigger::upstreamReplies, "", false, false},
        Injected{"UpstreamReceiveFails", Call::recvmmsg, false, ENOMEM, false,
                 Trigger::upstreamReplies, "", true, true}),
    [](const auto& tested) { return std::string(tested.param.name); });

// A worker set up before its thread runs: datagrams that wait for it arrive in one
// batch, and sessions are taken up as a restart hands them over.
class UnstartedWorkerTest : public DataPathTest {
 protected:
  bool startsAtOnce() const override { return false; }
  // No session here ends by silence: setting thousands of them up before the worker
  // runs, then exchanging with each, takes longer than the short timeout on a loaded
  // machine or under a sanitizer.
  platform::Duration sessionTimeout() const override { return 60s; }
};

TEST_P(UnstartedWorkerTest, AFailedSendInABatchLosesOnlyItsOwnDatagram) {
  // One batch: an IPv6 client's datagram too large for the IPv4 upstream (the local
  // stack refuses it), then clients with runs of two and lone datagrams.
  Error err;
  UdpSocket oversize = UdpSocket::bindTo(testsupport::ipv6("::1", 0), err);
  ASSERT_FALSE(err) << err.text();
  const std::string big(65520, 'B');
  send(oversize, big, testsupport::ipv6("::1", relayAddr.port()));
  std::vector<UdpSocket> clients;
  for (int c = 0; c < 6; ++c) {
    clients.push_back(UdpSocket::bindTo(ipv4("127.0.0.1", 0), err));
    for (int k = 0; k < (c % 2 == 0 ? 2 : 1); ++k) {
      send(clients.back(), "c" + std::to_string(c) + "-" + std::to_string(k), relayAddr);
    }
  }
  testsupport::CapturedLog log;
  startWorker();
  std::map<std::string, std::uint16_t> portOf;  // client, by its payloads' prefix
  std::vector<std::string> got;
  while (auto d = receive(upstream, 300)) {
    got.push_back(d->first);
    const std::string who = d->first.substr(0, 2);
    auto [it, added] = portOf.emplace(who, d->second.port());
    EXPECT_EQ(it->second, d->second.port()) << d->first << " left on another client's session";
  }
  const std::vector<std::string> expected = {"c0-0", "c0-1", "c1-0", "c2-0", "c2-1",
                                             "c3-0", "c4-0", "c4-1", "c5-0"};
  EXPECT_EQ(got, expected);
  EXPECT_EQ(portOf.size(), 6U);
  const std::vector<std::string> lines = log.messages();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].rfind("Forward to server error: write udp 127.0.0.1:", 0), 0U) << lines[0];
  EXPECT_NE(lines[0].find(": send: Message too long"), std::string::npos) << lines[0];
  EXPECT_EQ(worker->counters().lost[static_cast<std::size_t>(relay::Loss::sendToUpstream)].value(),
            1U);
}

TEST_P(UnstartedWorkerTest, ThousandsOfSessionsTakenUpAtStartRelayBothWays) {
  constexpr int kSessions = 3000;
  int big = 16 << 20;
  ::setsockopt(upstream.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  Error err;
  std::vector<UdpSocket> clients;
  std::vector<std::uint16_t> sessionPorts;
  for (int i = 0; i < kSessions; ++i) {
    clients.push_back(UdpSocket::bindTo(ipv4("127.0.0.1", 0), err));
    UdpSocket conn = UdpSocket::dial(upstream.localAddress(), err);
    ASSERT_FALSE(err) << err.text();
    sessionPorts.push_back(conn.localAddress().port());
    ASSERT_FALSE(worker->adoptSession(clients.back().localAddress(), platform::LocalAddress{},
                                      std::move(conn)));
  }
  startWorker();
  // Replies to every session reach their own clients, and every client's datagram
  // leaves on its own session, in bursts that the sockets' buffers hold.
  constexpr int kBurst = 100;
  for (int first = 0; first < kSessions; first += kBurst) {
    for (int i = first; i < first + kBurst; ++i) {
      send(upstream, std::to_string(i),
           ipv4("127.0.0.1", sessionPorts[static_cast<std::size_t>(i)]));
    }
    for (int i = first; i < first + kBurst; ++i) {
      auto reply = receive(clients[static_cast<std::size_t>(i)]);
      ASSERT_TRUE(reply) << "session " << i;
      ASSERT_EQ(reply->first, std::to_string(i));
      send(clients[static_cast<std::size_t>(i)], std::to_string(i), relayAddr);
    }
    for (int i = first; i < first + kBurst; ++i) {
      auto d = receive(upstream);
      ASSERT_TRUE(d) << "datagram " << i;
      ASSERT_EQ(d->second.port(), sessionPorts[static_cast<std::size_t>(std::stoi(d->first))]);
    }
  }
  EXPECT_EQ(worker->counters().sessionsRestored.value(), static_cast<std::uint64_t>(kSessions));
}

INSTANTIATE_TEST_SUITE_P(Pollers, UnstartedWorkerTest,
                         ::testing::Values(platform::Poller::epoll, platform::Poller::ioUring),
                         [](const auto& poller) {
                           return poller.param == platform::Poller::epoll ? "Epoll" : "IoUring";
                         });

// The kernel's fast path, played by a stand-in that checks the moment the relay lets it
// carry a session's replies: the kernel's next reply would leave at once, so every reply
// that the relay took from the session's socket must have reached the client by then.
// It counts what the client's socket holds at each settle of that client's session
// where no reply waits (where the kernel would open the replies' direction).
class ReplyOrderKernel final : public relay::KernelPath {
 public:
  explicit ReplyOrderKernel(UdpSocket& client) : client_(client) {}

  void sessionOpened(relay::session& sess, bool /*restored*/) override { sess.kernel.slot = 1; }
  void sessionEnded(relay::session& sess) override { sess.kernel.slot = -1; }
  void clientDatagramTaken(relay::session& /*sess*/, std::uint32_t /*mark*/,
                           bool /*sent*/) override {}
  void settle(relay::session& sess, const std::function<bool()>& repliesWait) override {
    for (;;) {
      received_.clear();
      const auto r = client_.tryReceiveBatch(received_, received_.capacity());
      if (r.wouldBlock || r.err || r.datagrams == 0) {
        break;
      }
      delivered_ += static_cast<int>(r.datagrams);
    }
    if (sess.clientAddr.text() == client_.localAddress().text() && !repliesWait()) {
      std::lock_guard lock(mutex_);
      deliveredAtSettle_.push_back(delivered_);
    }
  }
  platform::TimePoint lastFromClient(const relay::session& /*sess*/) const override { return {}; }
  platform::TimePoint lastFromUpstream(const relay::session& /*sess*/) const override { return {}; }
  Totals totals() const override { return {}; }

  std::vector<int> deliveredAtSettle() const {
    std::lock_guard lock(mutex_);
    return deliveredAtSettle_;
  }

 private:
  UdpSocket& client_;
  DatagramBatch received_{64, 2048};
  int delivered_ = 0;  // the worker's thread's alone
  mutable std::mutex mutex_;
  std::vector<int> deliveredAtSettle_;
};

class KernelWorkerTest : public UnstartedWorkerTest {
 protected:
  void TearDown() override {
    UnstartedWorkerTest::TearDown();
    worker.reset();  // before the stand-in it was given
  }
  relay::KernelPath* kernel() override { return &fastPath; }
  ReplyOrderKernel fastPath{client};
};

TEST_P(KernelWorkerTest, ARestoredSessionsRepliesMoveIntoTheKernelOnlyOnceTheTakenOnesLeft) {
  Error err;
  UdpSocket conn = UdpSocket::dial(upstream.localAddress(), err);
  ASSERT_FALSE(err) << err.text();
  const platform::SocketAddress session = ipv4("127.0.0.1", conn.localAddress().port());
  ASSERT_FALSE(
      worker->adoptSession(client.localAddress(), platform::LocalAddress{}, std::move(conn)));
  // Replies that waited in the restored socket, then the sweep falls due: the worker's
  // first round takes the replies, then sweeps, then sends the replies on.
  constexpr int kReplies = 20;
  for (int i = 0; i < kReplies; ++i) {
    send(upstream, "r" + std::to_string(i), session);
  }
  std::this_thread::sleep_for(kCleanup + 50ms);
  startWorker();
  std::vector<int> settled;
  for (int i = 0; i < 100 && settled.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    settled = fastPath.deliveredAtSettle();
  }
  ASSERT_FALSE(settled.empty()) << "the replies never moved into the kernel";
  for (const int delivered : settled) {
    EXPECT_EQ(delivered, kReplies)
        << "the kernel could carry the next reply while taken ones still waited to be sent";
  }
}

TEST_P(KernelWorkerTest, RepliesMoveIntoTheKernelOnlyOnceNoneTakenWaitsInTheRing) {
  // Sessions taken up in this order, their receives armed in it: 255 others with an
  // empty reply each (a completion without a buffer, which ends its receive), then the
  // client's with two replies. On io_uring the first round takes 256 completions: the
  // client's first reply is relayed in it, its second waits in the ring, its socket
  // already empty.
  Error err;
  constexpr int kOthers = 255;
  std::vector<UdpSocket> others;
  std::vector<platform::SocketAddress> sessions;
  for (int i = 0; i <= kOthers; ++i) {
    UdpSocket conn = UdpSocket::dial(upstream.localAddress(), err);
    ASSERT_FALSE(err) << err.text();
    sessions.push_back(ipv4("127.0.0.1", conn.localAddress().port()));
    platform::SocketAddress from = client.localAddress();
    if (i < kOthers) {
      others.push_back(UdpSocket::bindTo(ipv4("127.0.0.1", 0), err));
      ASSERT_FALSE(err) << err.text();
      from = others.back().localAddress();
    }
    ASSERT_FALSE(worker->adoptSession(from, platform::LocalAddress{}, std::move(conn)));
  }
  for (int i = 0; i < kOthers; ++i) {
    send(upstream, "", sessions[static_cast<std::size_t>(i)]);
  }
  send(upstream, "first", sessions.back());
  send(upstream, "second", sessions.back());
  startWorker();
  std::vector<int> settled;
  for (int i = 0; i < 100 && settled.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    settled = fastPath.deliveredAtSettle();
  }
  ASSERT_FALSE(settled.empty()) << "the replies never moved into the kernel";
  for (const int delivered : settled) {
    EXPECT_EQ(delivered, 2)
        << "the kernel could carry the next reply while a taken one still waited in the ring";
  }
}

INSTANTIATE_TEST_SUITE_P(Pollers, KernelWorkerTest,
                         ::testing::Values(platform::Poller::epoll, platform::Poller::ioUring),
                         [](const auto& poller) {
                           return poller.param == platform::Poller::epoll ? "Epoll" : "IoUring";
                         });

// The service manager's store, played by a stand-in that holds what it is given as
// systemd does: the store's queue, in which each removed session's socket stays open
// after the relay has closed its own.
class StoredWorkerTest : public DataPathTest {
 protected:
  void SetUp() override {
    fake = std::make_unique<testsupport::FakeManager>();
    fake->start();
    manager = std::make_unique<platform::ServiceManager>();
    sessionStore = std::make_unique<relay::SessionStore>(*manager, 100);
    DataPathTest::SetUp();
    EXPECT_TRUE(sessionStore->restore({}, upstream.localAddress(), {}).empty());
  }
  void TearDown() override {
    DataPathTest::TearDown();
    sessionStore.reset();
    fake.reset();  // and with it every descriptor it holds
  }
  relay::SessionStore* store() override { return sessionStore.get(); }

  std::unique_ptr<testsupport::FakeManager> fake;
  std::unique_ptr<platform::ServiceManager> manager;
  std::unique_ptr<relay::SessionStore> sessionStore;
};

TEST_P(StoredWorkerTest, AnEndedSessionGetsNoEventWhileTheStoreHoldsItsSocket) {
  const std::uint16_t first = sessionPort();
  // The upstream falls silent: the session ends, its socket still open in the store.
  std::this_thread::sleep_for(kTimeout + kTimeout / 2);
  // What reaches the old port now waits in a socket that the relay no longer watches.
  for (int i = 0; i < 3; ++i) {
    send(upstream, "late", ipv4("127.0.0.1", first));
  }
  EXPECT_FALSE(receive(client, 200));
  EXPECT_NE(sessionPort(), first);
  const std::uint16_t second = sessionPort();
  send(upstream, "reply", ipv4("127.0.0.1", second));
  auto reply = receive(client);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->first, "reply");
}

TEST_P(StoredWorkerTest, ALoneNewSessionIsStoredSoonWithNothingElseHappening) {
  sessionPort();  // the upstream never answers: nothing more comes to the worker
  // Well within the sweeper's first tick (kCleanup), the next thing that would happen.
  for (int i = 0; i < 10 && sessionStore->kept() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(sessionStore->kept(), 1U) << "a new session waited for another event to be stored";
}

TEST_P(StoredWorkerTest, SessionsOpeningInQuickSuccessionShareTheStoresMessages) {
  constexpr std::size_t kClients = 90;  // within the store's room for 100
  Error err;
  std::vector<UdpSocket> clients;
  for (std::size_t i = 0; i < kClients; ++i) {
    clients.push_back(UdpSocket::bindTo(ipv4("127.0.0.1", 0), err));
    ASSERT_FALSE(err) << err.text();
  }
  // A new client every 100 us or so: each loop round sees one or two.
  for (UdpSocket& c : clients) {
    send(c, "hello", relayAddr);
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  for (std::size_t i = 0; i < kClients; ++i) {
    ASSERT_TRUE(receive(upstream)) << "datagram " << i;
  }
  for (int i = 0; i < 100 && sessionStore->kept() < kClients; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(sessionStore->kept(), kClients);
  // One message per loop round would be one for every session or two here.
  EXPECT_LE(sessionStore->messagesQueued(), kClients / 4) << "one message per few sessions";
}

INSTANTIATE_TEST_SUITE_P(Pollers, StoredWorkerTest,
                         ::testing::Values(platform::Poller::epoll, platform::Poller::ioUring),
                         [](const auto& poller) {
                           return poller.param == platform::Poller::epoll ? "Epoll" : "IoUring";
                         });

}  // namespace
