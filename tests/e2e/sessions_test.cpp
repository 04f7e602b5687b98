// How sessions end and come back: both timeouts, ICMP port unreachable, descriptors.
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <set>
#include <thread>

#include "e2e/relay_fixture.hpp"
#include "platform/udp_socket.hpp"

namespace e2e {
namespace {

class SessionsTest : public RelayTest {
 protected:
  // The upstream port of the client's session, learnt from a datagram it sends.
  std::uint16_t upstreamPortOf(const Peer& client, const Peer& server,
                               const std::string& payload = "ping") {
    client.sendTo(kRelay4, payload);
    return mustReceive(server).from.port();
  }
};

TEST_F(SessionsTest, UpstreamSilenceEndsTheSessionQuietly) {
  startRelay();
  Peer server = upstream();
  Peer c = client4();
  const std::uint16_t first = upstreamPortOf(c, server);
  // The client keeps sending, but the upstream server never answers.
  const auto until = std::chrono::steady_clock::now() + kShortTimeout + 700ms;
  std::set<std::uint16_t> ports{first};
  while (std::chrono::steady_clock::now() < until) {
    ports.insert(upstreamPortOf(c, server));
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_GE(ports.size(), 2U) << "the session outlived its upstream's silence";
}

TEST_F(SessionsTest, ClientSilenceEndsTheSessionEvenWhileUpstreamSends) {
  startRelay();
  Peer server = upstream();
  Peer c = client4();
  c.sendTo(kRelay4, "subscribe");
  const platform::SocketAddress session = mustReceive(server).from;
  // The upstream server streams to the client, which never sends again.
  int received = 0;
  bool cut = false;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < kShortTimeout + kShortCleanup + 2s) {
    server.trySendTo(session, "update");
    if (c.receive(100ms)) {
      ++received;
    } else if (received > 0 && std::chrono::steady_clock::now() - start > kShortTimeout) {
      cut = true;
      break;
    }
  }
  EXPECT_GT(received, 5);
  EXPECT_TRUE(cut) << "replies kept a silent client's session alive";
  EXPECT_GT(std::chrono::steady_clock::now() - start, kShortTimeout);
  // Its next datagram opens a new session.
  c.sendTo(kRelay4, "back");
  Datagram d = mustReceive(server, 3s);
  while (d.payload == "update") {
    d = mustReceive(server);
  }
  EXPECT_EQ(d.payload, "back");
  EXPECT_NE(d.from.port(), session.port());
}

TEST_F(SessionsTest, ActiveClientKeepsItsSessionAcrossSweeps) {
  startRelay();
  Peer server = upstream();
  Peer c = client4();
  const std::uint16_t first = upstreamPortOf(c, server);
  // Client and upstream both active for longer than the timeout.
  for (int i = 0; i < 12; ++i) {
    std::this_thread::sleep_for(300ms);
    c.sendTo(kRelay4, "tick");
    Datagram d = mustReceive(server);
    EXPECT_EQ(d.from.port(), first);
    server.sendTo(d.from, "tock");
    EXPECT_EQ(mustReceive(c).payload, "tock");
  }
}

TEST_F(SessionsTest, PortUnreachableUpstreamDoesNotEndTheSession) {
  startRelay();
  std::uint16_t first;
  Peer c = client4();
  {
    Peer server = upstream();
    first = upstreamPortOf(c, server);
  }
  // The upstream port is closed now: each datagram draws an ICMP port unreachable,
  // which Linux reports on the session's next receive or send.
  for (int i = 0; i < 3; ++i) {
    c.sendTo(kRelay4, "into the void");
    std::this_thread::sleep_for(100ms);
  }
  Peer server = upstream();
  c.sendTo(kRelay4, "anyone?");
  Datagram d = mustReceive(server);
  EXPECT_EQ(d.payload, "anyone?") << "the datagram after the ICMP report was lost";
  EXPECT_EQ(d.from.port(), first) << "the ICMP report ended the session";
  server.sendTo(d.from, "yes");
  EXPECT_EQ(mustReceive(c).payload, "yes");
}

TEST_F(SessionsTest, ExpiredSessionsLeaveNoDescriptorBehind) {
  startRelay();
  Peer server = upstream();
  EchoServer echo(server);
  std::this_thread::sleep_for(200ms);
  const int baseline = relay_->openDescriptors();
  {
    std::vector<Peer> clients;
    for (int i = 0; i < 200; ++i) {
      clients.push_back(client4());
      clients.back().sendTo(kRelay4, "x");
    }
    for (const Peer& c : clients) {
      mustReceive(c);
    }
    EXPECT_GE(relay_->openDescriptors(), baseline + 200);
  }
  // Past the timeout plus one sweep every session has ended; on a loaded machine the
  // sweep may come late, so the count is watched for a while longer before it fails.
  std::this_thread::sleep_for(kShortTimeout + kShortCleanup + 1s);
  const auto giveUp = std::chrono::steady_clock::now() + 10s;
  while (relay_->openDescriptors() != baseline && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(relay_->openDescriptors(), baseline);
}

// A reply that waits in its session's socket when the deadline passes is relayed, and
// the session kept: here the relay is stopped across the deadline while other sessions
// of its worker flood in more replies than it has buffers to take in at once.
TEST_F(SessionsTest, AReplyWaitingAtTheDeadlineIsRelayedAndKeepsTheSession) {
  startRelay();
  Peer server = upstream();
  Peer quiet = client4();
  // Busy clients on the same worker: the kernel steers by the client's address.
  const unsigned workers = std::max(1U, std::thread::hardware_concurrency());
  const auto workerOf = [&](const Peer& p) {
    return platform::UdpSocket::steeringIndex(ipv6("::ffff:10.77.1.2", p.port()), workers);
  };
  constexpr std::size_t kBusy = 10;
  constexpr int kFloodEach = 40;  // 400 in all: more than the io_uring ring's 256 buffers
  std::vector<Peer> busy;
  for (int i = 0; i < 1000 && busy.size() < kBusy; ++i) {
    Peer candidate = client4();
    if (workerOf(candidate) == workerOf(quiet)) {
      const int room = 4 << 20;  // each takes its whole flood in
      ASSERT_EQ(::setsockopt(candidate.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room), 0);
      busy.push_back(std::move(candidate));
    }
  }
  ASSERT_EQ(busy.size(), kBusy);
  std::vector<const Peer*> clients{&quiet};
  for (const Peer& b : busy) {
    clients.push_back(&b);
  }
  std::vector<platform::SocketAddress> sessions;
  for (const Peer* p : clients) {
    p->sendTo(kRelay4, "ask");
    sessions.push_back(mustReceive(server).from);
  }
  // The clients go on asking, so that only the upstream's silence counts.
  std::this_thread::sleep_for(kShortTimeout / 2);
  for (const Peer* p : clients) {
    p->sendTo(kRelay4, "still there");
    mustReceive(server);
  }
  // Stopped before the quiet session's deadline, continued after it.
  std::this_thread::sleep_for(kShortTimeout / 2 - 400ms);
  ASSERT_EQ(::kill(relay_->pid(), SIGSTOP), 0);
  for (int i = 0; i < kFloodEach; ++i) {
    for (std::size_t b = 1; b < sessions.size(); ++b) {
      server.sendTo(sessions[b], "flood");
    }
  }
  server.sendTo(sessions[0], "late answer");
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(::kill(relay_->pid(), SIGCONT), 0);
  EXPECT_EQ(mustReceive(quiet).payload, "late answer");
  quiet.sendTo(kRelay4, "again");
  const Datagram d = mustReceive(server);
  EXPECT_EQ(d.payload, "again");
  EXPECT_EQ(d.from.port(), sessions[0].port()) << "the session ended with a reply waiting";
  for (const Peer& b : busy) {
    int flooded = 0;
    while (b.receive(100ms)) {
      ++flooded;
    }
    EXPECT_EQ(flooded, kFloodEach);
  }
}

}  // namespace
}  // namespace e2e
