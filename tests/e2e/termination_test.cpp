// A relay stopped by a termination signal, as the service manager stops it for a
// restart or an upgrade, and started again from the store: nothing that reached one of
// its sockets is lost on the way.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "e2e/relay_fixture.hpp"
#include "support/fake_manager.hpp"

namespace e2e {
namespace {

// Datagrams that the kernel dropped at the UDP sockets of a namespace for want of
// buffer room, by local port (the last column of /proc/net/udp and udp6).
std::map<std::uint16_t, std::uint64_t> udpDropsIn(const std::string& ns) {
  std::map<std::uint16_t, std::uint64_t> drops;
  std::istringstream lines(shOutput("ip netns exec " + ns + " cat /proc/net/udp /proc/net/udp6"));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot;
    std::string local;
    fields >> slot >> local;
    const std::size_t colon = local.rfind(':');
    if (slot == "sl" || colon == std::string::npos) {
      continue;  // a heading
    }
    std::string last;
    for (std::string f; fields >> f;) {
      last = f;
    }
    const auto port = static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16));
    drops[port] += std::stoull(last);
  }
  return drops;
}

std::uint64_t sumOf(const std::map<std::uint16_t, std::uint64_t>& drops, bool relayPort) {
  std::uint64_t total = 0;
  for (const auto& [port, n] : drops) {
    total += (port == 1000) == relayPort ? n : 0;
  }
  return total;
}

class TerminationTest : public RelayTest {
 protected:
  ~TerminationTest() override { ::unsetenv("NOTIFY_SOCKET"); }

  // The relay handed the listening socket, as the socket unit hands it over, and what
  // the store holds.
  void startFromStore() {
    std::vector<RelayProcess::Passed> passed = {{listening_, "relay"}};
    for (const auto& p : manager_.passed()) {
      passed.push_back({held_.hold(p.fd), p.name});
    }
    relay_ = std::make_unique<RelayProcess>(net_.relay(), kRelayBinary, "", "", passed);
  }

  void SetUp() override {
    manager_.start();
    net_.setRelayHosts({"10.77.2.2 " + kConfiguredHost});
    listening_ = held_.listening();
    const int eightMiB = 8 << 20;  // as the socket unit's
    ::setsockopt(listening_, SOL_SOCKET, SO_RCVBUFFORCE, &eightMiB, sizeof eightMiB);
  }

  HeldSockets held_{net_.relay()};
  FakeManager manager_;
  int listening_ = -1;
};

// Reads every datagram that reaches any of fds until told to stop, counting them.
class Counter {
 public:
  explicit Counter(std::vector<int> fds) : fds_(std::move(fds)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Counter() { stop(); }
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  std::uint64_t count() const { return count_.load(); }

 private:
  void run() {
    std::vector<pollfd> polled;
    for (int fd : fds_) {
      polled.push_back({fd, POLLIN, 0});
    }
    char buf[2048];
    while (!stopping_) {
      if (::poll(polled.data(), polled.size(), 20) <= 0) {
        continue;
      }
      for (const pollfd& p : polled) {
        while ((p.revents & POLLIN) != 0 && ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT) >= 0) {
          ++count_;
        }
      }
    }
  }

  std::vector<int> fds_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> count_{0};
  std::thread thread_;
};

// Sends one datagram for each of count targets (target(i) sends the i-th) every round,
// until stopped or kMostRounds; how many went out.
class SteadySender {
 public:
  static constexpr int kMostRounds = 20000;  // about 20 s at the pace below
  SteadySender(std::size_t count, std::function<bool(std::size_t, int)> target)
      : thread_([this, count, target = std::move(target)] {
          for (int round = 0; round < kMostRounds && !stopping_; ++round) {
            for (std::size_t i = 0; i < count; ++i) {
              sent_ += target(i, round) ? 1 : 0;
            }
            // A burst at a time that the links' queues hold.
            std::this_thread::sleep_for(1ms);
          }
        }) {}
  ~SteadySender() { stop(); }
  SteadySender(const SteadySender&) = delete;
  SteadySender& operator=(const SteadySender&) = delete;
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  std::uint64_t sent() const { return sent_.load(); }

 private:
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::thread thread_;
};

TEST_F(TerminationTest, EveryDatagramThatReachedTheRelaysSocketsGetsThroughItsRestarts) {
  constexpr std::size_t kClients = 50;
  startFromStore();
  Peer up = upstream();
  std::vector<Peer> clients;
  std::vector<platform::SocketAddress> sessionOf;  // the session's address, by client
  for (std::size_t i = 0; i < kClients; ++i) {
    clients.push_back(client4());
    clients.back().sendTo(kRelay4, "open");
    const Datagram d = mustReceive(up);
    ASSERT_EQ(d.payload, "open");
    sessionOf.push_back(d.from);
  }
  std::this_thread::sleep_for(300ms);  // every new session has reached the store

  std::vector<int> clientFds;
  for (const Peer& c : clients) {
    clientFds.push_back(c.fd());
  }
  Counter replies(clientFds);
  Counter forwarded({up.fd()});
  const std::string payload(200, 'r');
  SteadySender upstreamSends(
      kClients, [&](std::size_t i, int) { return up.trySendTo(sessionOf[i], payload); });
  SteadySender clientSends(
      kClients, [&](std::size_t i, int) { return clients[i].trySendTo(kRelay4, payload); });
  // Each stop hands over what the relay took; the next run takes what waited.
  for (const int sig : {SIGTERM, SIGINT, SIGTERM}) {
    std::this_thread::sleep_for(400ms);
    ASSERT_EQ(::kill(relay_->pid(), sig), 0);
    const std::optional<int> status = relay_->waitForExit(2s);
    ASSERT_TRUE(status.has_value()) << "the relay did not end on signal " << sig;
    EXPECT_EQ(*status, 128 + sig) << "the relay did not end by signal " << sig;
    EXPECT_EQ(relay_->log(), "");
    startFromStore();
  }
  std::this_thread::sleep_for(400ms);
  upstreamSends.stop();
  clientSends.stop();

  // What reached the relay's sockets: what was sent, less what the kernel dropped on
  // the way for want of buffer room (counted per socket).
  auto expected = [&] {
    const auto atRelay = udpDropsIn(net_.relay());
    const std::uint64_t repliesExpected =
        upstreamSends.sent() - sumOf(atRelay, false) - sumOf(udpDropsIn(net_.client()), false);
    const std::uint64_t forwardedExpected =
        clientSends.sent() - sumOf(atRelay, true) - sumOf(udpDropsIn(net_.upstream()), true);
    return std::pair(repliesExpected, forwardedExpected);
  };
  for (int i = 0; i < 100 && std::pair(replies.count(), forwarded.count()) != expected(); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  replies.stop();
  forwarded.stop();
  const auto [repliesExpected, forwardedExpected] = expected();
  EXPECT_EQ(replies.count(), repliesExpected)
      << "replies lost (of " << upstreamSends.sent() << " sent)";
  EXPECT_EQ(forwarded.count(), forwardedExpected)
      << "client datagrams lost (of " << clientSends.sent() << " sent)";
  EXPECT_GT(upstreamSends.sent(), kClients * 500U) << "the sender fell far behind";
  ASSERT_TRUE(relay_->running());
}

}  // namespace
}  // namespace e2e
