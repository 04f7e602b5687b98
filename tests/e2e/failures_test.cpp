// Failures while relaying: each writes its one line and the relay goes on.
#include <regex>

#include "e2e/relay_fixture.hpp"

namespace e2e {
namespace {

class FailuresTest : public RelayTest {
 protected:
  void SetUp() override { expectLogLines(); }

  void nft(const std::string& rules) {
    ASSERT_EQ(net_.exec(net_.relay(), "nft '" + rules + "'"), 0) << rules;
  }

  // The relay's namespace drops what it sends that matches, until allowOutput().
  void dropOutput(const std::string& match) {
    nft("add table inet t; add chain inet t out { type filter hook output priority 0; }; "
        "add rule inet t out " +
        match + " drop");
  }
  void allowOutput() { nft("delete table inet t"); }

  // Starts the relay and opens a session for client; its upstream address.
  platform::SocketAddress openSession(const Peer& client, const Peer& server) {
    startRelay(kRelayBinary);
    client.sendTo(kRelay4, "hello");
    return mustReceive(server).from;
  }

  // Waits until the relay has logged at least count lines.
  std::vector<std::string> waitForLines(std::size_t count) {
    for (int i = 0; i < 200 && relay_->logMessages().size() < count; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return relay_->logMessages();
  }
};

TEST_F(FailuresTest, FailedSendToClientLosesOnlyThatReply) {
  Peer server = upstream();
  Peer c = client4();
  const platform::SocketAddress session = openSession(c, server);
  dropOutput("udp sport 1000");
  server.sendTo(session, "lost");
  auto lines = waitForLines(1);
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0], "Forward to client error: write udp [::]:1000->10.77.1.2:" +
                          std::to_string(c.port()) + ": sendto: Operation not permitted");
  allowOutput();
  // The reader goes on: the next reply reaches the client.
  server.sendTo(session, "delivered");
  EXPECT_EQ(mustReceive(c).payload, "delivered");
  EXPECT_EQ(relay_->logMessages().size(), 1U);
}

TEST_F(FailuresTest, FailedSendToServerLosesOnlyThatDatagram) {
  Peer server = upstream();
  Peer c = client4();
  const platform::SocketAddress session = openSession(c, server);
  dropOutput("udp dport 1000");
  c.sendTo(kRelay4, "lost");
  auto lines = waitForLines(1);
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0],
            "Forward to server error: write udp 10.77.2.1:" + std::to_string(session.port()) +
                "->10.77.2.2:1000: send: Operation not permitted");
  allowOutput();
  c.sendTo(kRelay4, "delivered");
  Datagram d = mustReceive(server);
  EXPECT_EQ(d.payload, "delivered");
  EXPECT_EQ(d.from.port(), session.port()) << "the session should have stayed";
}

struct Exhaustion {
  const char* name;
  const char* prefix;     // put before the relay binary
  const char* portRange;  // for the relay namespace, or empty
  const char* expectedCause;
};

void PrintTo(const Exhaustion& c, std::ostream* os) { *os << c.name; }

class ExhaustionTest : public FailuresTest, public ::testing::WithParamInterface<Exhaustion> {};

TEST_P(ExhaustionTest, NewClientsBeyondTheLimitAreRefusedWithDialError) {
  if (*GetParam().portRange) {
    ASSERT_EQ(net_.exec(net_.relay(), std::string("sysctl -qw net.ipv4.ip_local_port_range='") +
                                          GetParam().portRange + "'"),
              0);
  }
  startRelay(kRelayBinary, GetParam().prefix);
  Peer server = upstream();
  EchoServer echo(server);
  constexpr int kClients = 36;
  std::vector<Peer> clients;
  int answered = 0;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(client4());
    clients.back().sendTo(kRelay4, "hi");
    if (clients.back().receive(300ms)) {
      ++answered;
    }
  }
  const auto lines = relay_->logMessages();
  EXPECT_GT(answered, 0);
  EXPECT_LT(answered, kClients);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kClients - answered)) << relay_->log();
  for (const auto& line : lines) {
    EXPECT_EQ(line, std::string("Dial server error: dial udp 10.77.2.2:1000: ") +
                        GetParam().expectedCause);
  }
  // Sessions already open go on.
  clients.front().sendTo(kRelay4, "still here");
  EXPECT_EQ(mustReceive(clients.front()).payload, "still here");
  EXPECT_TRUE(relay_->running());
}

INSTANTIATE_TEST_SUITE_P(Limits, ExhaustionTest,
                         ::testing::Values(Exhaustion{"Descriptors", "prlimit --nofile=30:30", "",
                                                      "socket: Too many open files"},
                                           Exhaustion{"Ports", "", "40000 40015",
                                                      "connect: Resource temporarily unavailable"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
