// A hostile network: forged sources and ICMP messages, a congested upstream path, a
// stuck log reader, one source holding many sessions.
#include <fstream>

#include "e2e/relay_fixture.hpp"
#include "support/forge.hpp"

namespace e2e {
namespace {

class HostileTest : public RelayTest {
 protected:
  // Datagrams that reached the upstream server within wait.
  static int countArrivals(const Peer& server, std::chrono::milliseconds wait) {
    int n = 0;
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      if (server.receive(50ms)) {
        ++n;
      }
    }
    return n;
  }
};

struct ForgedSource {
  const char* name;
  platform::SocketAddress from;
  platform::SocketAddress to;
};

void PrintTo(const ForgedSource& c, std::ostream* os) { *os << c.name; }

class ForgedSourceTest : public HostileTest, public ::testing::WithParamInterface<ForgedSource> {};

// Taken as a client, each of these sources would make the relay talk to itself or to
// its upstream server for ever.
TEST_P(ForgedSourceTest, OneForgedDatagramMakesNoLoop) {
  startRelay();
  Peer server = upstream();
  EchoServer echo(server);
  ASSERT_TRUE(sendFromForgedSource(net_.client(), GetParam().from, GetParam().to, "loop"));
  std::this_thread::sleep_for(1s);
  EXPECT_LE(echo.echoed(), 1) << "the forged datagram went round and round";
  // The relay still serves real clients.
  Peer c = client4();
  c.sendTo(kRelay4, "real");
  EXPECT_EQ(mustReceive(c).payload, "real");
}

INSTANTIATE_TEST_SUITE_P(
    Sources, ForgedSourceTest,
    ::testing::Values(ForgedSource{"UpstreamEndpoint", ipv4("10.77.2.2", 1000), kRelay4},
                      ForgedSource{"RelayAddressAskedItself", ipv6("fd77:1::1", 1000), kRelay6},
                      ForgedSource{"RelaysOtherAddress", ipv6("fd77:2::1", 1000), kRelay6}),
    [](const auto& tested) { return std::string(tested.param.name); });

struct InvalidSource {
  const char* name;
  const char* ip;
  std::uint16_t port;
};

void PrintTo(const InvalidSource& c, std::ostream* os) { *os << c.name; }

class InvalidSourceTest : public HostileTest,
                          public ::testing::WithParamInterface<InvalidSource> {};

TEST_P(InvalidSourceTest, DatagramIsDroppedBeforeAnySession) {
  startRelay();
  Peer server = upstream();
  ASSERT_TRUE(
      sendRawIpv4Udp(net_.client(), GetParam().ip, GetParam().port, "10.77.1.1", 1000, "forged"));
  EXPECT_EQ(countArrivals(server, 300ms), 0) << "a session was made for it";
  // A real client from the same network still gets through.
  Peer c = client4();
  c.sendTo(kRelay4, "real");
  EXPECT_EQ(mustReceive(server).payload, "real");
}

INSTANTIATE_TEST_SUITE_P(Sources, InvalidSourceTest,
                         ::testing::Values(InvalidSource{"PortZero", "10.77.1.2", 0},
                                           InvalidSource{"SubnetBroadcast", "10.77.1.255", 5000},
                                           InvalidSource{"LimitedBroadcast", "255.255.255.255",
                                                         5000},
                                           InvalidSource{"Multicast", "224.0.0.5", 5000}),
                         [](const auto& tested) { return std::string(tested.param.name); });

class IcmpSweepTest : public HostileTest, public ::testing::WithParamInterface<int> {};

// A stranger who guesses a session's upstream port can send it any ICMP error; what
// ends a session is its silence, never such a message.
TEST_P(IcmpSweepTest, ForgedUnreachableEndsNoSession) {
  startRelay(kRelayBinary);
  Peer server = upstream();
  Peer c = client4();
  c.sendTo(kRelay4, "open");
  const platform::SocketAddress session = mustReceive(server).from;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(sendIcmpUnreachable(net_.upstream(), "10.77.2.2",
                                    static_cast<std::uint8_t>(GetParam()), session,
                                    ipv4("10.77.2.2", 1000)));
    std::this_thread::sleep_for(50ms);
    // The report is pending on the session's socket now; the next send must still leave.
    c.sendTo(kRelay4, "after " + std::to_string(i));
    Datagram d = mustReceive(server);
    EXPECT_EQ(d.payload, "after " + std::to_string(i));
    EXPECT_EQ(d.from.port(), session.port()) << "the session was ended";
    server.sendTo(session, "reply");
    EXPECT_EQ(mustReceive(c).payload, "reply");
  }
}

// Network and host unreachable, protocol unreachable, port unreachable, network and
// host administratively prohibited, communication administratively prohibited.
INSTANTIATE_TEST_SUITE_P(Codes, IcmpSweepTest, ::testing::Values(0, 1, 2, 3, 9, 10, 13),
                         [](const auto& tested) { return "Code" + std::to_string(tested.param); });

TEST_F(HostileTest, CongestedSessionDelaysNoOtherClient) {
  expectLogLines();  // the congested session's datagrams that do not fit are lost, each with a line
  startRelay(kRelayBinary);
  Peer server = upstream();
  Peer heavy = client4();
  heavy.sendTo(kRelay4, "open");
  const std::string port = std::to_string(mustReceive(server).from.port());
  // Only the heavy client's session is shaped to 2 Mbit/s, with a queue that holds
  // more than its socket's send buffer: its sends would block.
  ASSERT_EQ(net_.exec(net_.relay(),
                      "sh -c 'tc qdisc add dev vr2 root handle 1: htb default 20 && "
                      "tc class add dev vr2 parent 1: classid 1:10 htb rate 2mbit && "
                      "tc class add dev vr2 parent 1: classid 1:20 htb rate 10gbit && "
                      "tc qdisc add dev vr2 parent 1:10 pfifo limit 5000 && "
                      "tc filter add dev vr2 parent 1: protocol ip u32 match ip sport " +
                          port + " 0xffff flowid 1:10'"),
            0);
  EchoServer echo(server);
  std::atomic<bool> blasting{true};
  std::thread blast([&] {
    const std::string big(1400, 'x');
    const auto until = std::chrono::steady_clock::now() + 15s;
    for (int i = 0; i < 2'000'000 && blasting && std::chrono::steady_clock::now() < until; ++i) {
      heavy.trySendTo(kRelay4, big);
      if (i % 64 == 63) {
        std::this_thread::sleep_for(1ms);  // a steady 60 Mbit/s or so, not a flood of the link
      }
    }
  });
  std::this_thread::sleep_for(300ms);
  Peer light = client4();
  int answered = 0;
  for (int i = 0; i < 20; ++i) {
    light.sendTo(kRelay4, "ping " + std::to_string(i));
    auto d = light.receive(500ms);
    answered += d && d->payload == "ping " + std::to_string(i) ? 1 : 0;
  }
  blasting = false;
  blast.join();
  EXPECT_GE(answered, 19) << "a congested session held up another client";
  const auto lines = relay_->logMessages();
  // Where the kernel carries the heavy session, what its full queue drops is the
  // queue's own, with no failed send: lines only for what came up the sockets.
  if (!kKernelCarriesEstablishedSessions) {
    EXPECT_FALSE(lines.empty()) << "the congested session lost nothing: was it congested?";
  }
  for (const auto& line : lines) {
    EXPECT_EQ(line, "Forward to server error: write udp 10.77.2.1:" + port +
                        "->10.77.2.2:1000: send: Resource temporarily unavailable");
  }
}

TEST_F(HostileTest, StuckLogReaderStopsNoRelaying) {
  SKIP_WHERE_THE_KERNEL_CARRIES_ESTABLISHED_SESSIONS();
  expectLogLines();
  LogPipe pipe;  // nobody reads it until the end
  startRelay(kRelayBinary, "", {}, pipe.path());
  Peer server = upstream();
  Peer c = client4();
  c.sendTo(kRelay4, "open");
  const platform::SocketAddress session = mustReceive(server).from;
  // More failure lines than the pipe holds.
  ASSERT_EQ(net_.exec(net_.relay(),
                      "nft 'add table inet t; add chain inet t out { type filter "
                      "hook output priority 0; }; add rule inet t out udp dport "
                      "1000 drop'"),
            0);
  constexpr int kLines = 1500;
  for (int i = 0; i < kLines; ++i) {
    c.sendTo(kRelay4, "lost");
    if (i % 100 == 0) {
      std::this_thread::sleep_for(5ms);  // within the listening socket's queue
    }
  }
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(net_.exec(net_.relay(), "nft 'delete table inet t'"), 0);
  // Relaying goes on both ways while the log waits for its reader.
  c.sendTo(kRelay4, "through");
  Datagram d = mustReceive(server);
  EXPECT_EQ(d.payload, "through");
  server.sendTo(session, "back");
  EXPECT_EQ(mustReceive(c).payload, "back");
  // A reader that is merely late gets every line.
  const std::string log = pipe.drain();
  std::istringstream in(log);
  int lines = 0;
  for (std::string line; std::getline(in, line);) {
    EXPECT_NE(line.find("Forward to server error: "), std::string::npos) << line;
    ++lines;
  }
  EXPECT_EQ(lines, kLines);
}

TEST_F(HostileTest, OneSourceHoldsAtMostItsShareOfSessions) {
  expectLogLines();
  startRelay(kLimitedRelayBinary);
  Peer server = upstream();
  std::vector<Peer> clients;
  int served = 0;
  for (unsigned i = 0; i < kSessionsPerSource + 3; ++i) {
    clients.push_back(client4());
    clients.back().sendTo(kRelay4, "hi");
    if (server.receive(300ms)) {
      ++served;
    }
  }
  EXPECT_EQ(served, static_cast<int>(kSessionsPerSource));
  const auto lines = relay_->logMessages();
  ASSERT_EQ(lines.size(), 3U);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(
        lines[i],
        "Session limit error: 10.77.1.2:" + std::to_string(clients[kSessionsPerSource + i].port()) +
            ": its source has " + std::to_string(kSessionsPerSource) + " sessions already");
  }
  // Another source is served, and so is a client of the full source that has a session.
  Peer other = client6();
  other.sendTo(kRelay6, "other");
  EXPECT_EQ(mustReceive(server).payload, "other");
  clients.front().sendTo(kRelay4, "again");
  EXPECT_EQ(mustReceive(server).payload, "again");
}

TEST_F(HostileTest, ShippedRuleSetLimitsNewFlowsPerSource) {
  startRelay();
  const std::string rules = std::string(RELAY_SOURCE_DIR) + "/packaging/udp-relay-limits.nft";
  ASSERT_EQ(net_.exec(net_.relay(), "nft -f " + rules), 0);
  Peer server = upstream();
  EchoServer echo(server);
  std::vector<Peer> clients;
  for (int i = 0; i < 200; ++i) {
    clients.push_back(client4());
    clients.back().sendTo(kRelay4, "new");
  }
  std::vector<const Peer*> admitted;
  for (const Peer& c : clients) {
    if (c.receive(admitted.empty() ? 1000ms : 20ms)) {
      admitted.push_back(&c);
    }
  }
  // The rule set lets a burst of new flows through, then a few a second.
  EXPECT_GT(admitted.size(), 0U);
  EXPECT_LT(admitted.size(), 100U) << "the rule set let every new flow through";
  // A flow that was let in is not limited.
  ASSERT_FALSE(admitted.empty());
  for (int i = 0; i < 100; ++i) {
    admitted.front()->sendTo(kRelay4, "known");
    EXPECT_TRUE(admitted.front()->receive(1000ms)) << i;
  }
  // Another source has its own allowance.
  Peer other = client6();
  other.sendTo(kRelay6, "other");
  EXPECT_EQ(mustReceive(other).payload, "other");
}

}  // namespace
}  // namespace e2e
