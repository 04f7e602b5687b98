// Sessions handed back by the service manager at start, as a restart hands them over:
// whatever the store holds, the relay starts and relays for the sessions it can keep.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <thread>

#include "e2e/relay_fixture.hpp"
#include "platform/datagram_batch.hpp"
#include "platform/descriptor_queue.hpp"
#include "platform/shared_memory.hpp"
#include "relay/session_store.hpp"
#include "support/fake_manager.hpp"

namespace e2e {
namespace {

class RestoredTest : public RelayTest {
 protected:
  static std::uint16_t localPort(int fd) {
    platform::SocketAddress a;
    socklen_t len = platform::SocketAddress::capacity();
    ::getsockname(fd, a.data(), &len);
    a.setSize(len);
    return a.port();
  }
  // The name an earlier run stored a session of client under.
  static std::string nameOf(const Peer& client) {
    const std::string mapped = "::ffff:10.77.1.2";
    return relay::SessionStore::nameOf(ipv6(mapped.c_str(), client.port()),
                                       platform::LocalAddress{});
  }
  // How many sessions relay a reply from the upstream to their own client: one to each
  // session's socket, in bursts that the sockets' buffers hold.
  static int answeredOf(const Peer& up, const std::vector<int>& sessions,
                        const std::vector<Peer>& clients) {
    constexpr std::size_t kBurst = 100;
    int answered = 0;
    for (std::size_t first = 0; first < sessions.size(); first += kBurst) {
      const std::size_t last = std::min(first + kBurst, sessions.size());
      for (std::size_t i = first; i < last; ++i) {
        up.sendTo(ipv4("10.77.2.1", localPort(sessions[i])), std::to_string(i));
      }
      for (std::size_t i = first; i < last; ++i) {
        auto d = clients[i].receive(first == 0 ? 5000ms : 2000ms);
        answered += d && d->payload == std::to_string(i) ? 1 : 0;
      }
    }
    return answered;
  }
  // The relay's lines once there are count of them (its logger writes them on a thread
  // of its own, which a busy machine may hold back), sorted.
  std::vector<std::string> sortedLines(std::size_t count) {
    for (int i = 0; i < 250 && relay_->logMessages().size() < count; ++i) {
      std::this_thread::sleep_for(20ms);
    }
    std::vector<std::string> lines = relay_->logMessages();
    std::sort(lines.begin(), lines.end());
    return lines;
  }
  void startWith(const std::vector<RelayProcess::Passed>& passed) {
    net_.setRelayHosts({"10.77.2.2 " + kShortHost});
    relay_ = std::make_unique<RelayProcess>(net_.relay(), kShortRelayBinary, "", "", passed);
  }

  const platform::SocketAddress upstreamAt_ = ipv4("10.77.2.2", 1000);
  HeldSockets held_{net_.relay()};
};

TEST_F(RestoredTest, WhateverTheStoreHandsBackTheRelayStartsAndKeepsWhatItCan) {
  expectLogLines();
  Peer up = upstream();
  Peer a = client4();
  Peer b = client4();
  const int aFirst = held_.connected(upstreamAt_);
  const int aSecond = held_.connected(upstreamAt_);
  const int bOnly = held_.connected(upstreamAt_);
  int tcp = -1;
  {
    InNamespace inside(net_.relay());
    tcp = held_.hold(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  }
  startWith({
      {held_.listening(), "relay"},
      {aFirst, nameOf(a)},
      {aSecond, nameOf(a)},  // a removal that never reached the manager
      {bOnly, nameOf(b)},
      {held_.connected(upstreamAt_), "stored"},                      // the manager's default name
      {tcp, "relay"},                                                // another kind of socket
      {held_.connected(ipv4("10.77.2.2", 999)), nameOf(client4())},  // another upstream's
  });
  // Relaying resumes for the sessions kept, both ways, and new clients get theirs.
  auto replyTo = [&](int sessionFd, const std::string& payload) {
    up.sendTo(ipv4("10.77.2.1", localPort(sessionFd)), payload);
  };
  replyTo(aFirst, "to a");
  replyTo(bOnly, "to b");
  EXPECT_EQ(mustReceive(a).payload, "to a");
  EXPECT_EQ(mustReceive(b).payload, "to b");
  a.sendTo(kRelay4, "from a");
  const Datagram fromA = mustReceive(up);
  EXPECT_EQ(fromA.payload, "from a");
  EXPECT_EQ(fromA.from.port(), localPort(aFirst)) << "the first of two sockets is kept";
  Peer c = client4();
  c.sendTo(kRelay4, "from c");
  const Datagram fromC = mustReceive(up);
  EXPECT_EQ(fromC.payload, "from c");
  up.sendTo(fromC.from, "to c");
  EXPECT_EQ(mustReceive(c).payload, "to c");
  ASSERT_TRUE(relay_->running());

  const std::vector<std::string> lines = sortedLines(3);
  const std::vector<std::string> expected = {
      "Session store error: 10.77.1.2:" + std::to_string(a.port()) +
          ": two stored sockets; the second is closed",
      "Session store error: descriptor \"relay\": not a UDP socket; closed",
      "Session store error: descriptor \"stored\": neither a session's socket nor one of port "
      "1000; closed",
  };
  EXPECT_EQ(lines, expected);
}

TEST_F(RestoredTest, DatagramsThatWaitedBeforeTheGroupWasSteeredOpenOneSessionPerClient) {
  // The first start by activation, or any start after the socket unit itself started
  // again: what clients sent before the relay steered the group waits wherever the
  // kernel's own hash put it, mostly not in the socket of the client's own worker.
  constexpr int kClients = 48;
  constexpr int kBefore = 3;
  constexpr int kAfter = 2;
  Peer up = upstream();
  std::vector<Peer> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(client4());
  }
  std::vector<RelayProcess::Passed> passed;
  for (int fd : held_.listeningGroup(4)) {
    passed.push_back({fd, "relay"});
  }
  auto send = [&](int from, int to) {
    for (int k = from; k < to; ++k) {
      for (int i = 0; i < kClients; ++i) {
        clients[i].sendTo(kRelay4, std::to_string(i) + "/" + std::to_string(k));
      }
    }
  };
  send(0, kBefore);
  startWith(passed);
  std::map<int, std::vector<std::pair<int, std::uint16_t>>> seen;  // client -> (seq, port)
  auto collect = [&](int total) {
    for (int n = 0; n < total; ++n) {
      auto d = up.receive(5000ms);
      if (!d) {
        ADD_FAILURE() << n << " of " << total << " datagrams reached the upstream";
        return;
      }
      const std::size_t slash = d->payload.find('/');
      seen[std::stoi(d->payload.substr(0, slash))].emplace_back(
          std::stoi(d->payload.substr(slash + 1)), d->from.port());
    }
  };
  collect(kClients * kBefore);
  send(kBefore, kBefore + kAfter);
  collect(kClients * kAfter);
  for (const auto& [client, datagrams] : seen) {
    ASSERT_EQ(datagrams.size(), std::size_t{kBefore + kAfter}) << "client " << client;
    for (int k = 0; k < kBefore + kAfter; ++k) {
      EXPECT_EQ(datagrams[k].first, k) << "client " << client << ": in order";
      EXPECT_EQ(datagrams[k].second, datagrams[0].second)
          << "client " << client << "'s datagram " << k << ": one session";
    }
  }
  ASSERT_TRUE(relay_->running());
}

TEST_F(RestoredTest, SessionsOpenedForWhatWaitedAreStoredAndKeptByTheNextRun) {
  // The socket unit started afresh and its first datagrams start the relay: the
  // sessions they open are stored like any other, and a kill -9 keeps them.
  FakeManager manager;
  manager.start();
  constexpr int kClients = 16;
  Peer up = upstream();
  std::vector<Peer> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(client4());
  }
  std::vector<RelayProcess::Passed> group;
  for (int fd : held_.listeningGroup(4)) {
    group.push_back({fd, "relay"});
  }
  // Each client's datagram reaches the upstream, which answers it; the port it came from.
  auto exchange = [&](const std::string& phase) {
    std::map<std::string, std::uint16_t> portOf;
    for (int i = 0; i < kClients; ++i) {
      auto d = up.receive(5000ms);
      if (!d) {
        ADD_FAILURE() << phase << ": " << i << " of " << kClients << " arrived";
        break;
      }
      portOf[d->payload] = d->from.port();
      up.sendTo(d->from, d->payload);
    }
    for (int i = 0; i < kClients; ++i) {
      const std::string payload = phase + std::to_string(i);
      EXPECT_EQ(mustReceive(clients[i], 5000ms).payload, payload);
    }
    std::vector<std::uint16_t> ports;
    for (int i = 0; i < kClients; ++i) {
      ports.push_back(portOf[phase + std::to_string(i)]);
    }
    return ports;
  };
  for (int i = 0; i < kClients; ++i) {
    clients[i].sendTo(kRelay4, "first" + std::to_string(i));
  }
  startWith(group);
  const std::vector<std::uint16_t> first = exchange("first");
  std::this_thread::sleep_for(300ms);  // the new sessions handed to the store
  ASSERT_EQ(::kill(relay_->pid(), SIGKILL), 0);
  ASSERT_TRUE(relay_->waitForExit(2s));
  std::vector<RelayProcess::Passed> passed = group;
  for (const auto& p : manager.passed()) {
    passed.push_back({held_.hold(p.fd), p.name});
  }
  EXPECT_EQ(passed.size(), group.size() + 2) << "the table and a queue";
  manager.announce();
  startWith(passed);
  for (int i = 0; i < kClients; ++i) {
    clients[i].sendTo(kRelay4, "again" + std::to_string(i));
  }
  EXPECT_EQ(exchange("again"), first) << "each client goes on from the port it had";
  ASSERT_TRUE(relay_->running());
  ::unsetenv("NOTIFY_SOCKET");
}

TEST_F(RestoredTest, OverAThousandSessionsTakenUpAtStartAreAllAnswered) {
  // More sessions than the io_uring path queues operations in one submission, as many
  // as the manager's variable of names can carry.
  constexpr int kSessions = 1100;
  Peer up = upstream();
  std::vector<Peer> clients;
  std::vector<int> sessions;
  std::vector<RelayProcess::Passed> passed = {{held_.listening(), "relay"}};
  for (int i = 0; i < kSessions; ++i) {
    clients.push_back(client4());
    sessions.push_back(held_.connected(upstreamAt_));
    passed.push_back({sessions.back(), nameOf(clients.back())});
  }
  startWith(passed);
  EXPECT_EQ(answeredOf(up, sessions, clients), kSessions);
  ASSERT_TRUE(relay_->running());
}

TEST_F(RestoredTest, ThousandsOfSessionsInTheQueueAndTableAreTakenUpAndOddOnesClosed) {
  // More than the old names could pass in one variable (about 1,380).
  constexpr int kSessions = 3000;
  expectLogLines();
  Peer up = upstream();
  int errnum = 0;
  platform::SharedMemory table =
      platform::SharedMemory::create("test-table", relay::SessionStore::kTableSize, errnum);
  ASSERT_EQ(errnum, 0);
  platform::DescriptorQueue queue = platform::DescriptorQueue::create(errnum);
  ASSERT_EQ(errnum, 0);
  std::vector<Peer> clients;
  std::vector<int> sessions;
  std::vector<int> message;
  auto flush = [&] {
    if (!message.empty()) {
      ASSERT_EQ(queue.send(message), 0);
      message.clear();
    }
  };
  auto queueFd = [&](int fd) {
    message.push_back(fd);
    if (message.size() == platform::DescriptorQueue::kMaxPerMessage) {
      flush();
    }
  };
  for (int i = 0; i < kSessions; ++i) {
    clients.push_back(client4());
    sessions.push_back(held_.connected(upstreamAt_));
    const relay::SessionStore::Owner owner{ipv6("::ffff:10.77.1.2", clients.back().port()), {}};
    relay::SessionStore::writeRecord(table.data(), localPort(sessions.back()), &owner);
    queueFd(sessions.back());
    queueFd(sessions.back());  // twice, as a crash in the middle of a move leaves it
  }
  // What else a queue may hold: a session that ended (no record), one torn by a kill,
  // one of another upstream, a socket of another kind.
  const int ended = held_.connected(upstreamAt_);
  const int torn = held_.connected(upstreamAt_);
  const relay::SessionStore::Owner someone{ipv4("10.77.1.2", 9), {}};
  relay::SessionStore::writeRecord(table.data(), localPort(torn), &someone);
  static_cast<unsigned char*>(table.data())[localPort(torn) * 64 + 30] ^= 1;
  const int elsewhere = held_.connected(ipv4("10.77.2.2", 999));
  relay::SessionStore::writeRecord(table.data(), localPort(elsewhere), &someone);
  int tcp = -1;
  {
    InNamespace inside(net_.relay());
    tcp = held_.hold(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  }
  for (int fd : {ended, torn, elsewhere, tcp}) {
    queueFd(fd);
  }
  flush();
  startWith({{held_.listening(), "relay"},
             {held_.hold(::dup(queue.receiver())), "sessions-a"},
             {held_.hold(::dup(table.fd())), "session-table"}});
  EXPECT_EQ(answeredOf(up, sessions, clients), kSessions);
  // A client's datagram leaves through its restored socket.
  clients[7].sendTo(kRelay4, "from 7");
  const Datagram from7 = mustReceive(up);
  EXPECT_EQ(from7.from.port(), localPort(sessions[7]));
  ASSERT_TRUE(relay_->running());
  const std::vector<std::string> lines = sortedLines(2);
  const std::vector<std::string> expected = {
      "Session store error: 1 descriptors in the queue were no UDP sockets; closed",
      "Session store error: 1 stored sockets were connected elsewhere than 10.77.2.2:1000; "
      "closed",
  };
  EXPECT_EQ(lines, expected);
  // Every socket that is no session of this run was closed: the relay holds one
  // descriptor a session and its own few.
  EXPECT_LT(relay_->openDescriptors(), kSessions + 64);
}

}  // namespace
}  // namespace e2e
