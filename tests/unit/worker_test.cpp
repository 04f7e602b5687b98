// One relay worker on loopback: both directions, and how its sessions end.
#include "relay/relay_worker.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

#include "support/peers.hpp"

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

  void SetUp() override {
    Error err;
    upstream = UdpSocket::bindTo(ipv4("127.0.0.1", 0), err);
    client = UdpSocket::bindTo(ipv4("127.0.0.1", 0), err);
    const std::uint16_t port = UdpSocket::bindTo(ipv4("0.0.0.0", 0), err).localAddress().port();
    auto conns = UdpSocket::listenAll(port, 1, err);
    ASSERT_FALSE(err) << err.text();
    relayAddr = ipv4("127.0.0.1", port);
    relay::Settings settings{"unused", kTimeout, kCleanup};
    auto loop = platform::EventLoop::create(err);
    auto ticker = platform::PeriodicTimer::create(kCleanup, err);
    ASSERT_FALSE(err);
    worker = std::make_unique<relay::RelayWorker>(std::move(loop), std::move(conns.front()),
                                                  upstream.localAddress(), settings,
                                                  std::move(ticker));
    ASSERT_FALSE(worker->start());
    thread = std::thread([this] { EXPECT_FALSE(worker->run()); });
  }
  void TearDown() override {
    worker->stop();
    thread.join();
  }

  static std::optional<std::pair<std::string, platform::SocketAddress>> receive(UdpSocket& s) {
    pollfd p{s.fd(), POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) {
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
    ASSERT_FALSE(s.sendTo(reinterpret_cast<const std::byte*>(payload.data()), payload.size(), to)
                     .err);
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
  std::unique_ptr<relay::RelayWorker> worker;
  std::thread thread;
};

TEST_F(WorkerTest, RelaysBothWaysInOrderEmptyDatagramsIncluded) {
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

TEST_F(WorkerTest, UpstreamSilenceEndsTheSessionAndRepliesPutItOff) {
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

TEST_F(WorkerTest, ClientSilenceEndsTheSessionWhateverTheUpstreamSends) {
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

}  // namespace
