// Failures while relaying: each writes its one line and the relay goes on.
#include <arpa/inet.h>

#include <regex>
#include <set>
#include <sstream>

#include "e2e/relay_fixture.hpp"
#include "platform/http_page_server.hpp"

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

  // A descriptor limit that leaves room for about sessions sessions beyond what the
  // relay (binary) holds once started, which grows with its workers, one per core.
  std::string descriptorLimitFor(int sessions, const std::string& binary = kRelayBinary) {
    startRelay(binary);
    {
      // A datagram relayed: every worker is made and runs. Its session takes one.
      Peer server = upstream();
      client4().sendTo(kRelay4, "probe");
      mustReceive(server);
    }
    const int atStart = relay_->openDescriptors() - 1;
    relay_.reset();
    // NOTE: the kernel releases the sockets that an io_uring instance still names
    // after the process has gone, in work of its own: port 1000 may stay bound a
    // moment longer.
    for (int i = 0; i < 500 && net_.exec(net_.relay(), "ss -Hlun 'sport = :1000' | grep -q .") == 0;
         ++i) {
      std::this_thread::sleep_for(10ms);
    }
    const std::string n = std::to_string(atStart + sessions);
    return "prlimit --nofile=" + n + ":" + n;
  }

  // Waits until the relay has logged at least count lines; the lines. The deadline is
  // far beyond what a loaded machine takes: only a missing line waits for it.
  std::vector<std::string> waitForLines(std::size_t count) {
    for (int i = 0; i < 1000 && relay_->logMessages().size() < count; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return relay_->logMessages();
  }

  // Datagrams that the relay's listening sockets (port 1000) dropped for want of room,
  // as the kernel counts them: a client datagram that the relay never read.
  long listenDrops() const {
    return std::stol(shOutput("ip netns exec " + net_.relay() +
                              " awk '$2 ~ /:03E8$/ {n += $NF} END {print n + 0}'"
                              " /proc/net/udp /proc/net/udp6"));
  }

  // Sends a datagram from a new client and waits for what the relay makes of it: its
  // echo (true) or one more log line than linesBefore (false), however long a loaded
  // machine takes. A datagram that gets neither is a fault of the relay, unless the
  // kernel dropped it before the relay could read it, which the failure tells.
  bool answeredOrRefused(const Peer& client, std::size_t linesBefore) {
    client.sendTo(kRelay4, "hi");
    for (int i = 0; i < 1000; ++i) {
      if (client.receive(10ms)) {
        return true;
      }
      if (relay_->logMessages().size() > linesBefore) {
        return false;
      }
    }
    ADD_FAILURE() << "a datagram got neither its echo nor a line; the listening sockets "
                  << "dropped " << listenDrops() << "\n"
                  << relay_->log();
    return false;
  }
};

TEST_F(FailuresTest, FailedSendToClientLosesOnlyThatReply) {
  SKIP_WHERE_THE_KERNEL_CARRIES_ESTABLISHED_SESSIONS();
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
  bool fewDescriptors;    // a descriptor limit with room for a dozen sessions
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
  startRelay(kRelayBinary, GetParam().fewDescriptors ? descriptorLimitFor(12) : "");
  Peer server = upstream();
  EchoServer echo(server);
  constexpr int kClients = 36;
  std::vector<Peer> clients;
  int answered = 0;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(client4());
    if (answeredOrRefused(clients.back(), relay_->logMessages().size())) {
      ++answered;
    }
  }
  const auto lines = relay_->logMessages();
  EXPECT_EQ(listenDrops(), 0);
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
                         ::testing::Values(Exhaustion{"Descriptors", true, "",
                                                      "socket: Too many open files"},
                                           Exhaustion{"Ports", false, "40000 40015",
                                                      "connect: Resource temporarily unavailable"}),
                         [](const auto& tested) { return std::string(tested.param.name); });

TEST_F(FailuresTest, LogReaderThatWentAwayEndsNothing) {
  LogPipe pipe;
  startRelay(kRelayBinary, "", {}, pipe.path());
  Peer server = upstream();
  Peer c = client4();
  c.sendTo(kRelay4, "hello");
  mustReceive(server);
  pipe.closeReader();  // a log collector that exits
  dropOutput("udp dport 1000");
  c.sendTo(kRelay4, "lost");  // its line goes to a pipe without a reader
  std::this_thread::sleep_for(300ms);
  allowOutput();
  EXPECT_TRUE(relay_->running()) << "a failed log write ended the relay";
  c.sendTo(kRelay4, "still relayed");
  EXPECT_EQ(mustReceive(server).payload, "still relayed");
}

// Sessions that take every descriptor they may leave the metrics endpoint its own: it
// answers each scrape while new clients go on being refused, and says nothing itself.
TEST_F(FailuresTest, MetricsEndpointAnswersWhileSessionsAreRefusedForDescriptors) {
  startRelay(kMetricsRelayBinary, descriptorLimitFor(128, kMetricsRelayBinary));
  Peer server = upstream();
  EchoServer echo(server);
  auto scrape = [this] {
    return shOutput("ip netns exec " + net_.relay() +
                    " curl -s --max-time 20 http://127.0.0.1:9100/metrics");
  };
  auto value = [](const std::string& page, const std::string& metric) {
    const std::size_t at = page.find("\n" + metric + " ");
    return at == std::string::npos ? std::string("none")
                                   : page.substr(at + metric.size() + 2,
                                                 page.find('\n', at + 1) - at - metric.size() - 2);
  };
  const std::string refusals = "udp_relay_datagrams_lost_total{cause=\"dial_failure\"}";
  std::vector<Peer> clients;
  int answered = 0;
  for (int i = 0; i < 300 && relay_->logMessages().empty(); ++i) {
    clients.push_back(client4());
    answered += answeredOrRefused(clients.back(), 0) ? 1 : 0;
  }
  ASSERT_EQ(relay_->logMessages().size(), 1U) << "no session was refused";
  EXPECT_GT(answered, 0);
  std::string page = scrape();
  ASSERT_EQ(value(page, refusals), "1")
      << "the endpoint did not answer at the limit: " << page << relay_->log();
  EXPECT_EQ(value(page, "udp_relay_sessions_open"), std::to_string(answered)) << page;
  // More refusals, a scrape after each; then more scrapes than the endpoint serves at once.
  for (std::size_t refused = 2; refused <= 4; ++refused) {
    clients.push_back(client4());
    EXPECT_FALSE(answeredOrRefused(clients.back(), refused - 1));
    page = scrape();
    EXPECT_EQ(value(page, refusals), std::to_string(refused)) << page;
  }
  for (std::size_t i = 0; i < platform::HttpPageServer::kConnections + 4; ++i) {
    EXPECT_NE(scrape().find("udp_relay_sessions_open "), std::string::npos) << "scrape " << i;
  }
  const auto lines = relay_->logMessages();
  EXPECT_EQ(lines.size(), 4U) << relay_->log();
  for (const auto& line : lines) {
    EXPECT_EQ(line, "Dial server error: dial udp 10.77.2.2:1000: socket: Too many open files");
  }
  clients.front().sendTo(kRelay4, "still here");
  EXPECT_EQ(mustReceive(clients.front()).payload, "still here");
}

// With few descriptors, start-up fails at one step or another; each fatal failure is
// one whole line and exit status 1, never an abort.
TEST_F(FailuresTest, EveryFatalFailureIsOneLineAndStatusOne) {
  net_.setRelayHosts({"10.77.2.2 " + kShortHost});
  const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [A-Z][A-Za-z ]+ error: [^\n]+)");
  std::set<std::string> fatal;
  for (int limit = 3; limit <= 16; ++limit) {
    RelayProcess relay(net_.relay(), kShortRelayBinary,
                       "prlimit --nofile=" + std::to_string(limit) + ":" + std::to_string(limit));
    const auto status = relay.waitForExit(1500ms);
    if (relay.log().find("error while loading shared libraries") != std::string::npos) {
      continue;  // too few for the loader, before any code of the relay's own
    }
    std::istringstream log(relay.log());
    std::vector<std::string> lines;
    for (std::string l; std::getline(log, l);) {
      EXPECT_TRUE(std::regex_match(l, line)) << "limit " << limit << ": " << l;
      lines.push_back(l);
    }
    if (!status) {
      continue;  // it runs; what it could not do meanwhile it has said
    }
    EXPECT_EQ(*status, 1) << "limit " << limit << ": " << relay.log();
    ASSERT_FALSE(lines.empty()) << "limit " << limit << ": ended without a word";
    const std::string last = lines.back().substr(20);
    fatal.insert(last.substr(0, last.find(':')));
  }
  // The limits reach past the listening sockets into the loops' own descriptors.
  EXPECT_TRUE(fatal.count("Listen relay UDP error")) << fatal.size();
  EXPECT_TRUE(fatal.count("Event loop error") || fatal.count("Cleanup timer error"));
}

// A client whose address has a zone keeps its session however few descriptors are left.
TEST_F(FailuresTest, LinkLocalClientKeepsItsSessionWhenDescriptorsRunOut) {
  startRelay(kRelayBinary, descriptorLimitFor(12));
  Peer server = upstream();
  auto linkLocal = [this](const std::string& ns, const std::string& dev) {
    // The address, once the system has finished checking it is unique.
    for (int i = 0; i < 300; ++i) {
      const std::string a = shOutput("ip -n " + ns + " -6 -o addr show dev " + dev +
                                     " scope link | grep -v tentative | awk '{print $4}' | "
                                     "cut -d/ -f1 | tr -d '\\n'");
      if (!a.empty()) {
        return a;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::string();
  };
  const std::string mine = linkLocal(net_.client(), "vc");
  const std::string relays = linkLocal(net_.relay(), "vr1");
  ASSERT_FALSE(mine.empty());
  ASSERT_FALSE(relays.empty());
  const auto scope = static_cast<std::uint32_t>(
      std::stoul(shOutput("ip netns exec " + net_.client() + " cat /sys/class/net/vc/ifindex")));
  in6_addr a{};
  inet_pton(AF_INET6, mine.c_str(), &a);
  in6_addr r{};
  inet_pton(AF_INET6, relays.c_str(), &r);
  Peer scoped(net_.client(), platform::SocketAddress::ipv6(a, 0, scope));
  const platform::SocketAddress relayLinkLocal = platform::SocketAddress::ipv6(r, 1000, scope);
  scoped.sendTo(relayLinkLocal, "first");
  const std::uint16_t port = mustReceive(server).from.port();
  // Other clients use up the descriptors; each is relayed or refused with its line.
  constexpr std::size_t kOthers = 40;
  std::vector<Peer> others;
  for (std::size_t i = 0; i < kOthers; ++i) {
    others.push_back(client4());
    others.back().sendTo(kRelay4, "fill");
  }
  std::size_t relayed = 0;
  for (int i = 0; i < 100 && relayed + relay_->logMessages().size() < kOthers; ++i) {
    relayed += server.receive(100ms) ? 1 : 0;
  }
  ASSERT_EQ(relayed + relay_->logMessages().size(), kOthers) << relay_->log();
  ASSERT_FALSE(relay_->logMessages().empty()) << "the descriptors did not run out";
  const std::size_t linesBefore = relay_->logMessages().size();
  for (int i = 0; i < 5; ++i) {
    scoped.sendTo(relayLinkLocal, "again");
    Datagram d = mustReceive(server);
    EXPECT_EQ(d.payload, "again");
    EXPECT_EQ(d.from.port(), port) << "the client was taken for a new one";
  }
  EXPECT_EQ(relay_->logMessages().size(), linesBefore);
}

}  // namespace
}  // namespace e2e
