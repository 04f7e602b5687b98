// The kernel's fast path end to end (built only with RELAY_FAST_PATH).
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/relay_fixture.hpp"
#include "support/fake_manager.hpp"
#include "support/forge.hpp"

namespace e2e {
namespace {

// Timeout 2 s, CleanupIntvl 1 s, upstream kShortHost, metrics at 127.0.0.1:9100; no
// recheck within a test: the kernel's counts are exact.
const std::string kFastMetricsBinary = RELAY_FAST_METRICS_BINARY;
// Timeout 60 s, CleanupIntvl 30 s, the recheck every second, as shipped; the same
// upstream and metrics.
const std::string kFastRecheckBinary = RELAY_FAST_RECHECK_BINARY;

// Bytes of every value, different for each seed.
std::string patterned(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    s[i] = static_cast<char>((i * 31 + seed * 7) & 0xff);
  }
  return s;
}

// A payload that names its place in a sequence, then bytes of every value.
std::string numbered(const std::string& tag, int i, std::size_t size = 96) {
  std::string s = tag + " " + std::to_string(i) + " ";
  return s + patterned(size > s.size() ? size - s.size() : 0, static_cast<unsigned>(i));
}

// What the metrics endpoint says, in the counts the tests look at.
struct Counts {
  bool kernelShown = false;  // the page has the kernel's family: the fast path runs
  std::uint64_t kernelToUpstream = 0;
  std::uint64_t kernelToClient = 0;
  std::uint64_t toUpstream = 0;
  std::uint64_t toClient = 0;
  std::uint64_t endedByClientSilence = 0;
  std::uint64_t endedByUpstreamSilence = 0;
  std::uint64_t endedByReceiveFailure = 0;
  std::uint64_t restored = 0;
  std::uint64_t sessionsOpen = 0;
  std::uint64_t sessionsOpened = 0;
};

// Context switches of every thread of a process: how often it was woken.
std::uint64_t wakeupsOf(pid_t pid) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:") ||
          line.starts_with("nonvoluntary_ctxt_switches:")) {
        total += std::stoull(line.substr(line.find(':') + 1));
      }
    }
  }
  return total;
}

struct Family {
  const char* name;
  bool ipv6;
};

void PrintTo(const Family& f, std::ostream* os) { *os << f.name; }

class FastPathTest : public RelayTest {
 protected:
  // The fast-path relay, its upstream at the upstream host's address of the family.
  void startFastRelay(bool ipv6 = false) {
    startRelay(kFastMetricsBinary, "", {hostsLine(ipv6)});
    waitForMetrics();
  }
  static std::string hostsLine(bool ipv6) {
    return std::string(ipv6 ? "fd77:2::2 " : "10.77.2.2 ") + kShortHost;
  }

  Peer clientOf(bool ipv6) { return ipv6 ? client6() : client4(); }
  static const platform::SocketAddress& relayFor(bool ipv6) { return ipv6 ? kRelay6 : kRelay4; }

  std::string metricsPage() const {
    return shOutput("ip netns exec " + net_.relay() +
                    " curl -s --max-time 2 http://127.0.0.1:9100/metrics");
  }
  // The endpoint answers a moment after the listening socket is there.
  void waitForMetrics() const {
    for (int i = 0; i < 50 && metricsPage().empty(); ++i) {
      std::this_thread::sleep_for(100ms);
    }
  }

  Counts counts() const {
    const std::string page = metricsPage();
    Counts c;
    std::istringstream lines(page);
    for (std::string line; std::getline(lines, line);) {
      const auto space = line.rfind(' ');
      if (line.starts_with("#") || space == std::string::npos) {
        continue;
      }
      const std::string sample = line.substr(0, space);
      const auto value = static_cast<std::uint64_t>(std::stod(line.substr(space + 1)));
      if (sample == R"(udp_relay_kernel_datagrams_total{direction="to_upstream"})") {
        c.kernelShown = true;
        c.kernelToUpstream = value;
      } else if (sample == R"(udp_relay_kernel_datagrams_total{direction="to_client"})") {
        c.kernelToClient = value;
      } else if (sample == R"(udp_relay_datagrams_total{direction="to_upstream"})") {
        c.toUpstream = value;
      } else if (sample == R"(udp_relay_datagrams_total{direction="to_client"})") {
        c.toClient = value;
      } else if (sample == R"(udp_relay_sessions_ended_total{cause="client_silence"})") {
        c.endedByClientSilence = value;
      } else if (sample == R"(udp_relay_sessions_ended_total{cause="upstream_silence"})") {
        c.endedByUpstreamSilence = value;
      } else if (sample == R"(udp_relay_sessions_ended_total{cause="receive_failure"})") {
        c.endedByReceiveFailure = value;
      } else if (sample == "udp_relay_sessions_restored_total") {
        c.restored = value;
      } else if (sample == "udp_relay_sessions_open") {
        c.sessionsOpen = value;
      } else if (sample == "udp_relay_sessions_opened_total") {
        c.sessionsOpened = value;
      }
    }
    EXPECT_TRUE(c.kernelShown) << "the relay runs without the kernel's fast path:\n" << page;
    return c;
  }

  // Opens the client's session and moves both its directions into the kernel. The
  // session's address at the relay's upstream side. In a relay just started.
  platform::SocketAddress openCarriedSession(const Peer& client, const Peer& server,
                                             bool ipv6 = false) {
    client.sendTo(relayFor(ipv6), "open");
    const Datagram first = mustReceive(server);
    EXPECT_EQ(first.payload, "open");
    server.sendTo(first.from, "opened");
    EXPECT_EQ(mustReceive(client).payload, "opened");
    // A client datagram moves into the kernel once the relay has sent the one before
    // it: a pause as short as a real client's between two of them lets it (a client
    // that answers at once may win the race, and go up again, for as long as it does).
    std::uint64_t warm = 0;
    Counts c = counts();
    for (int i = 0; i < 20 && c.kernelToUpstream == 0; ++i) {
      std::this_thread::sleep_for(2ms);
      client.sendTo(relayFor(ipv6), numbered("warm", i));
      const Datagram d = mustReceive(server);
      EXPECT_EQ(d.from.port(), first.from.port());
      server.sendTo(d.from, d.payload);
      mustReceive(client);
      ++warm;
      c = counts();
    }
    // The one that opened the session came before the kernel knew of it, the next ones
    // up the socket path marked until the relay had taken one; the replies passed in
    // the kernel from the first.
    EXPECT_GE(c.kernelToUpstream, 1U) << "the client's datagrams did not move into the kernel";
    EXPECT_LT(c.kernelToUpstream, warm);
    EXPECT_EQ(c.kernelToClient, warm + 1) << "the replies did not pass in the kernel";
    return first.from;
  }
};

// --- The fast path is taken ---

class FastPathCarriedTest : public FastPathTest, public ::testing::WithParamInterface<Family> {};

TEST_P(FastPathCarriedTest, EchoesPassInTheKernelWithoutWakingTheRelay) {
  const bool ipv6 = GetParam().ipv6;
  startFastRelay(ipv6);
  Peer server = upstream();
  EchoServer echo(server);
  Peer c = clientOf(ipv6);
  constexpr int kEchoes = 2000;
  const std::uint64_t wakeupsBefore = wakeupsOf(relay_->pid());
  int intact = 0;
  int missing = 0;
  for (int i = 0; i < kEchoes && missing < 5; ++i) {
    const std::string payload = numbered("echo", i);
    c.sendTo(relayFor(ipv6), payload);
    const auto d = c.receive(2000ms);
    if (!d) {
      ++missing;
      continue;
    }
    intact += d->payload == payload && d->from.text() == relayFor(ipv6).text() ? 1 : 0;
  }
  const std::uint64_t wakeups = wakeupsOf(relay_->pid()) - wakeupsBefore;
  EXPECT_EQ(intact, kEchoes);
  const Counts n = counts();
  EXPECT_EQ(n.toUpstream, static_cast<std::uint64_t>(kEchoes));
  EXPECT_EQ(n.toClient, static_cast<std::uint64_t>(kEchoes));
  EXPECT_GE(n.kernelToUpstream, static_cast<std::uint64_t>(kEchoes - 10));
  EXPECT_GE(n.kernelToClient, static_cast<std::uint64_t>(kEchoes - 10));
  EXPECT_LE(n.kernelToUpstream, static_cast<std::uint64_t>(kEchoes));
  EXPECT_LE(n.kernelToClient, static_cast<std::uint64_t>(kEchoes));
  // Two datagrams an echo: the socket path would wake the relay for each of them.
  EXPECT_LT(wakeups, static_cast<std::uint64_t>(2 * kEchoes / 10))
      << "the relay was woken for the datagrams the kernel carried";
}

INSTANTIATE_TEST_SUITE_P(FastPath, FastPathCarriedTest,
                         ::testing::Values(Family{"IPv4", false}, Family{"IPv6", true}),
                         [](const auto& tested) { return std::string(tested.param.name); });

// --- Thousands of sessions in the kernel at once ---

// Each client sends one datagram and waits for its echo, in bursts that the sockets'
// buffers hold; how many came back intact, to their own client, from the relay.
int echoRound(const std::vector<Peer>& clients, int round) {
  constexpr std::size_t kBurst = 500;
  int answered = 0;
  for (std::size_t first = 0; first < clients.size(); first += kBurst) {
    const std::size_t last = std::min(first + kBurst, clients.size());
    for (std::size_t i = first; i < last; ++i) {
      clients[i].sendTo(kRelay4, numbered("client " + std::to_string(i), round));
    }
    for (std::size_t i = first; i < last; ++i) {
      const auto d = clients[i].receive(3000ms);
      answered += d && d->payload == numbered("client " + std::to_string(i), round) &&
                          d->from.text() == kRelay4.text()
                      ? 1
                      : 0;
    }
  }
  return answered;
}

TEST_F(FastPathTest, ThousandsOfSessionsPassInTheKernelAtOnceAndLeaveItWhenTheyEnd) {
  startFastRelay();
  Peer server = upstream();
  EchoServer echo(server);
  constexpr int kClients = 3000;
  constexpr int kRounds = 4;
  std::vector<Peer> clients;
  clients.reserve(kClients);
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(client4());
  }
  // The first round opens the sessions on the socket path, and the replies pass in the
  // kernel from the first. A client's second datagram goes up too, marked: the first came
  // before the kernel knew of the session, so only the second can say that nothing of
  // the client's waits in the listening socket any more; from the third on they pass in
  // the kernel.
  for (int r = 0; r < kRounds; ++r) {
    EXPECT_EQ(echoRound(clients, r), kClients) << "round " << r;
  }
  const Counts carried = counts();
  EXPECT_EQ(carried.sessionsOpened, static_cast<std::uint64_t>(kClients));
  EXPECT_EQ(carried.toUpstream, static_cast<std::uint64_t>(kRounds * kClients));
  EXPECT_EQ(carried.toClient, static_cast<std::uint64_t>(kRounds * kClients));
  EXPECT_EQ(carried.kernelToUpstream, static_cast<std::uint64_t>((kRounds - 2) * kClients));
  EXPECT_EQ(carried.kernelToClient, static_cast<std::uint64_t>(kRounds * kClients));

  // Every session ends by silence (2 s, swept each second), its entries with it: each
  // client's next datagram opens a session afresh on the socket path, and its echo
  // comes back through the new session's port. An entry left behind would carry the
  // datagram from the old port, whose socket is closed, and the echo would be lost.
  Counts ended = counts();
  for (int i = 0; i < 100 && ended.sessionsOpen != 0; ++i) {
    std::this_thread::sleep_for(100ms);
    ended = counts();
  }
  ASSERT_EQ(ended.sessionsOpen, 0U);
  EXPECT_EQ(ended.endedByClientSilence + ended.endedByUpstreamSilence,
            static_cast<std::uint64_t>(kClients));
  EXPECT_EQ(echoRound(clients, kRounds), kClients);
  const Counts reopened = counts();
  EXPECT_EQ(reopened.sessionsOpened, static_cast<std::uint64_t>(2 * kClients));
  EXPECT_EQ(reopened.kernelToUpstream, carried.kernelToUpstream);
  EXPECT_EQ(reopened.kernelToClient, carried.kernelToClient + kClients);
}

// --- Sessions end by either side's silence while the kernel carries the other ---

struct Silence {
  const char* name;
  bool clientTalks;
  bool upstreamTalks;
};

void PrintTo(const Silence& s, std::ostream* os) { *os << s.name; }

class FastPathSilenceTest : public FastPathTest, public ::testing::WithParamInterface<Silence> {};

TEST_P(FastPathSilenceTest, SessionsEndByTheSilentSideOnly) {
  const Silence& talk = GetParam();
  startFastRelay();
  Peer server = upstream();
  Peer c = client4();
  // The session's first datagram comes up the socket path; what follows passes in the
  // kernel. Where the upstream is silent it never answers, not even the first one.
  c.sendTo(kRelay4, "open");
  const Datagram opened = mustReceive(server);
  const platform::SocketAddress session = opened.from;
  const auto start = std::chrono::steady_clock::now();
  const auto since = [&] { return std::chrono::steady_clock::now() - start; };
  std::set<std::uint16_t> ports{session.port()};
  std::chrono::steady_clock::duration newPortAfter{};
  int fromUpstream = 0;
  int afterTheCut = 0;  // replies that reached the client after one went missing
  bool cut = false;
  std::chrono::steady_clock::duration cutAfter{};
  constexpr int kRounds = 24;  // 250 ms apart: 3x Timeout
  for (int i = 0; i < kRounds; ++i) {
    const auto roundEnds = std::chrono::steady_clock::now() + 250ms;
    if (talk.clientTalks) {
      c.sendTo(kRelay4, numbered("tick", i));
      const Datagram d = mustReceive(server);
      if (ports.insert(d.from.port()).second) {
        newPortAfter = since();
        break;  // a session of its own: the new one ends the same way in turn
      }
    }
    if (talk.upstreamTalks) {
      server.trySendTo(session, numbered("tock", i));
      if (auto d = c.receive(200ms)) {
        ++fromUpstream;
        afterTheCut += cut ? 1 : 0;
      } else if (!cut) {
        cut = true;
        cutAfter = since();
      }
    }
    std::this_thread::sleep_until(roundEnds);
  }
  const Counts n = counts();
  if (talk.clientTalks && !talk.upstreamTalks) {
    ASSERT_EQ(ports.size(), 2U) << "the session outlived its upstream's silence";
    EXPECT_GE(newPortAfter, kShortTimeout);
    EXPECT_EQ(n.endedByUpstreamSilence, 1U);
    EXPECT_EQ(n.endedByClientSilence, 0U);
    EXPECT_GT(n.kernelToUpstream, 0U) << "the client's datagrams did not pass in the kernel";
  } else if (talk.upstreamTalks && !talk.clientTalks) {
    EXPECT_TRUE(cut) << "the replies kept a silent client's session alive";
    EXPECT_GE(cutAfter, kShortTimeout);
    EXPECT_GT(fromUpstream, 5);
    EXPECT_EQ(afterTheCut, 0) << "the client still received replies after its session ended";
    EXPECT_EQ(n.endedByClientSilence, 1U);
    EXPECT_EQ(n.endedByUpstreamSilence, 0U);
    // The replies' direction passes in the kernel from the session's start.
    EXPECT_EQ(n.kernelToClient, static_cast<std::uint64_t>(fromUpstream));
  } else {
    EXPECT_EQ(ports.size(), 1U) << "the session ended while both sides talked";
    EXPECT_EQ(fromUpstream, kRounds);
    EXPECT_EQ(n.endedByClientSilence + n.endedByUpstreamSilence, 0U);
    EXPECT_EQ(n.kernelToUpstream, static_cast<std::uint64_t>(kRounds - 1));  // the first marked
    EXPECT_EQ(n.kernelToClient, static_cast<std::uint64_t>(kRounds));
  }
  EXPECT_EQ(n.endedByReceiveFailure, 0U);
}

INSTANTIATE_TEST_SUITE_P(FastPath, FastPathSilenceTest,
                         ::testing::Values(Silence{"SilentUpstream", true, false},
                                           Silence{"SilentClient", false, true},
                                           Silence{"BothTalk", true, true}),
                         [](const auto& tested) { return std::string(tested.param.name); });

// --- A route removed mid-session ---

struct Route {
  const char* name;
  bool ipv6;
  const char* prefix;       // the relay's route to the upstream's network
  const char* sessionHost;  // how the line writes the session's own address
  const char* upstreamAt;   // and the upstream's
};

void PrintTo(const Route& r, std::ostream* os) { *os << r.name; }

class FastPathRouteTest : public FastPathTest, public ::testing::WithParamInterface<Route> {};

TEST_P(FastPathRouteTest, ADatagramWithoutARouteFailsOnTheSocketPathAndTheSessionGoesOn) {
  const Route& r = GetParam();
  expectLogLines();
  startFastRelay(r.ipv6);
  Peer server = upstream();
  Peer c = clientOf(r.ipv6);
  const platform::SocketAddress session = openCarriedSession(c, server, r.ipv6);
  const std::string ip = "ip -n " + net_.relay() + (r.ipv6 ? " -6" : " -4") + " route ";
  const std::string route = std::string(r.prefix) + " dev vr2";
  const std::string routes = shOutput(ip + "show " + r.prefix);
  ASSERT_NE(routes.find(r.prefix), std::string::npos) << routes;
  ASSERT_EQ(sh(ip + "del " + route), 0);
  c.sendTo(relayFor(r.ipv6), "lost");
  for (int i = 0; i < 200 && relay_->logMessages().empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(server.receive(300ms)) << "a datagram reached the upstream without a route";
  const auto lines = relay_->logMessages();
  ASSERT_EQ(lines.size(), 1U) << relay_->log();
  EXPECT_EQ(lines[0], std::string("Forward to server error: write udp ") + r.sessionHost + ":" +
                          std::to_string(session.port()) + "->" + r.upstreamAt +
                          ":1000: send: Network is unreachable");
  ASSERT_EQ(sh(ip + "add " + route), 0);
  const Counts before = counts();
  // The failed send kept the direction up here: the next datagram goes up too, and
  // once the relay has sent it, the kernel carries the ones after it (a pause lets the
  // relay say so before the next one comes).
  constexpr int kAfter = 5;
  for (int i = 0; i < kAfter; ++i) {
    std::this_thread::sleep_for(20ms);
    c.sendTo(relayFor(r.ipv6), numbered("back", i));
    const Datagram d = mustReceive(server);
    EXPECT_EQ(d.payload, numbered("back", i));
    EXPECT_EQ(d.from.port(), session.port()) << "the failed send ended the session";
  }
  const Counts after = counts();
  EXPECT_EQ(after.kernelToUpstream - before.kernelToUpstream,
            static_cast<std::uint64_t>(kAfter - 1))
      << "the session's datagrams did not go back into the kernel";
  EXPECT_EQ(relay_->logMessages().size(), 1U) << relay_->log();
}

INSTANTIATE_TEST_SUITE_P(
    FastPath, FastPathRouteTest,
    ::testing::Values(Route{"IPv4", false, "10.77.2.0/24", "10.77.2.1", "10.77.2.2"},
                      Route{"IPv6", true, "fd77:2::/64", "[fd77:2::1]", "[fd77:2::2]"}),
    [](const auto& tested) { return std::string(tested.param.name); });

// --- A route's own MTU ---

// The path narrows beyond the relay's link: the far end of one of its links takes at
// most 1280 bytes (a veth drops a longer frame silently, as a black hole on the way
// would: no ICMP, so no path MTU is learnt), and the relay's route there says so with
// an MTU of its own, not locked. The relay's socket fragments a longer datagram at the
// route's MTU; the kernel's route lookup for forwarding checks only the device's. So
// the fast path must send such a datagram up, in both directions and for both
// families, whether the route said so before the session opened or changed under it.
struct NarrowPath {
  const char* name;
  bool ipv6;
  bool towardsClient;  // the link to the client narrows (else the upstream's)
};

void PrintTo(const NarrowPath& n, std::ostream* os) { *os << n.name; }

class FastPathRouteMtuTest : public FastPathTest, public ::testing::WithParamInterface<NarrowPath> {
 protected:
  // The narrowed link's route at the relay, with the given MTU (0: none of its own),
  // and the far end's device MTU to match.
  void narrow(unsigned mtu) {
    const NarrowPath& n = GetParam();
    const char* prefix = n.towardsClient ? (n.ipv6 ? "fd77:1::/64" : "10.77.1.0/24")
                                         : (n.ipv6 ? "fd77:2::/64" : "10.77.2.0/24");
    const std::string relayDevice = n.towardsClient ? "vr1" : "vr2";
    const std::string src = n.ipv6 ? " proto kernel metric 256"
                                   : std::string(" proto kernel scope link src ") +
                                         (n.towardsClient ? "10.77.1.1" : "10.77.2.1");
    ASSERT_EQ(sh("ip -n " + net_.relay() + (n.ipv6 ? " -6" : " -4") + " route replace " + prefix +
                 " dev " + relayDevice + src + (mtu != 0 ? " mtu " + std::to_string(mtu) : "")),
              0);
    const std::string far = n.towardsClient ? net_.client() : net_.upstream();
    const std::string farDevice = n.towardsClient ? "vc" : "vu";
    ASSERT_EQ(sh("ip -n " + far + " link set " + farDevice + " mtu " +
                 std::to_string(mtu != 0 ? mtu : 1500)),
              0);
  }

  // Echoes of kLong-byte datagrams through the relay, one at a time: how many came back
  // whole.
  int echoes(const Peer& client, int count) {
    const bool ipv6 = GetParam().ipv6;
    int whole = 0;
    for (int i = 0; i < count; ++i) {
      const std::string payload = numbered("long", i, kLong);
      client.sendTo(relayFor(ipv6), payload);
      if (auto d = client.receive(1000ms); d && d->payload == payload) {
        ++whole;
      }
    }
    return whole;
  }

  // What the kernel carried in the narrowed direction.
  std::uint64_t carriedNarrowed() const {
    const Counts c = counts();
    return GetParam().towardsClient ? c.kernelToClient : c.kernelToUpstream;
  }

  static constexpr std::size_t kLong = 1400;
};

TEST_P(FastPathRouteMtuTest, DatagramsLongerThanTheRoutesMtuArriveAsTheSocketSendsThem) {
  const NarrowPath& n = GetParam();
  startFastRelay(n.ipv6);
  Peer server = upstream();
  Peer c = clientOf(n.ipv6);
  openCarriedSession(c, server, n.ipv6);
  EchoServer echo(server);
  constexpr int kEchoes = 40;

  // The whole path takes them: the kernel carries them.
  std::uint64_t before = carriedNarrowed();
  EXPECT_EQ(echoes(c, kEchoes), kEchoes);
  EXPECT_GT(carriedNarrowed(), before) << "the long datagrams did not pass in the kernel";

  // The route narrows under the live session: the relay follows the routes' changes as
  // they come (a second is the margin of a loaded machine).
  narrow(1280);
  std::this_thread::sleep_for(1s);
  before = carriedNarrowed();
  EXPECT_EQ(echoes(c, kEchoes), kEchoes) << "long datagrams lost on the narrowed route";
  EXPECT_EQ(carriedNarrowed(), before) << "carried whole beyond the route's MTU";

  // A session opened on the narrowed route.
  Peer later = clientOf(n.ipv6);
  EXPECT_EQ(echoes(later, kEchoes), kEchoes) << "a new session's long datagrams lost";

  // The route widens again: the kernel carries them again.
  narrow(0);
  std::this_thread::sleep_for(1s);
  before = carriedNarrowed();
  EXPECT_EQ(echoes(c, kEchoes), kEchoes);
  EXPECT_GT(carriedNarrowed(), before) << "the widened route's datagrams stayed on the sockets";
}

INSTANTIATE_TEST_SUITE_P(FastPath, FastPathRouteMtuTest,
                         ::testing::Values(NarrowPath{"TowardsUpstreamIPv4", false, false},
                                           NarrowPath{"TowardsClientIPv4", false, true},
                                           NarrowPath{"TowardsUpstreamIPv6", true, false},
                                           NarrowPath{"TowardsClientIPv6", true, true}),
                         [](const auto& tested) { return std::string(tested.param.name); });

// --- Datagrams the kernel cannot carry whole ---

// 65507 bytes: the largest IPv4 payload, fragmented at the 1500 MTU, so it goes up the
// socket path of a session whose small datagrams pass in the kernel.
constexpr std::size_t kLarge = 65507;
constexpr std::size_t kSmall = 64;

TEST_F(FastPathTest, LargeDatagramsPassIntactBesideTheKernelsSmallOnes) {
  startFastRelay();
  Peer server = upstream();
  Peer c = client4();
  openCarriedSession(c, server);
  const Counts before = counts();
  const std::vector<std::size_t> sizes = {kLarge, kSmall, kSmall, kLarge, kLarge,
                                          kSmall, kLarge, kSmall, kLarge, kSmall};
  {
    EchoServer echo(server);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const std::string payload = patterned(sizes[i], static_cast<unsigned>(i));
      c.sendTo(kRelay4, payload);
      const Datagram d = mustReceive(c);
      EXPECT_EQ(d.payload.size(), sizes[i]) << "datagram " << i;
      EXPECT_TRUE(d.payload == payload) << "datagram " << i << " changed on its way";
    }
  }
  const Counts after = counts();
  const auto smalls = static_cast<std::uint64_t>(std::count(sizes.begin(), sizes.end(), kSmall));
  EXPECT_EQ(after.toUpstream - before.toUpstream, sizes.size());
  EXPECT_EQ(after.toClient - before.toClient, sizes.size());
  // Only small ones pass in the kernel: after a large one (fragments, which go up the
  // socket path) its direction waits until the relay has taken it.
  EXPECT_LE(after.kernelToUpstream - before.kernelToUpstream, smalls);
  EXPECT_LE(after.kernelToClient - before.kernelToClient, smalls);
}

// One direction's datagrams sent back to back, large and small in turn: the order in
// which they arrive.
// The test's network is veth pairs, which queue a datagram on the CPU that sends it:
// two datagrams sent from two CPUs (a thread that moved between its sends) may arrive
// in either order, on the socket path as well. The senders and the relay run on one
// CPU, so that only the relay could reorder them.
class FastPathOrderTest : public FastPathTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    ASSERT_EQ(::sched_getaffinity(0, sizeof saved_, &saved_), 0);
    cpu_ = -1;
    for (int i = 0; i < CPU_SETSIZE && cpu_ < 0; ++i) {
      cpu_ = CPU_ISSET(i, &saved_) ? i : -1;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu_, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  }
  void TearDown() override {
    ::sched_setaffinity(0, sizeof saved_, &saved_);
    FastPathTest::TearDown();
  }
  void startPinnedRelay() {
    startRelay(kFastMetricsBinary, "taskset -c " + std::to_string(cpu_), {hostsLine(false)});
    waitForMetrics();
  }

  cpu_set_t saved_{};
  int cpu_ = 0;
};

TEST_P(FastPathOrderTest, ASmallDatagramDoesNotOvertakeALargeOneBeforeIt) {
  const bool toUpstream = GetParam();
  startPinnedRelay();
  Peer server = upstream();
  Peer c = client4();
  const platform::SocketAddress session = openCarriedSession(c, server);
  constexpr int kPairs = 8;
  for (int i = 0; i < kPairs; ++i) {
    for (std::size_t size : {kLarge, kSmall}) {
      const std::string payload = numbered("seq", 2 * i + (size == kSmall ? 1 : 0), size);
      if (toUpstream) {
        c.sendTo(kRelay4, payload);
      } else {
        server.sendTo(session, payload);
      }
    }
  }
  const Peer& receiver = toUpstream ? server : c;
  std::vector<int> order;
  for (int i = 0; i < 2 * kPairs; ++i) {
    const auto d = receiver.receive(2000ms);
    if (!d) {
      break;
    }
    order.push_back(std::stoi(d->payload.substr(4)));
    EXPECT_EQ(d->payload, numbered("seq", order.back(), order.back() % 2 == 0 ? kLarge : kSmall));
  }
  std::vector<int> expected(2 * kPairs);
  for (int i = 0; i < 2 * kPairs; ++i) {
    expected[static_cast<std::size_t>(i)] = i;
  }
  EXPECT_EQ(order, expected) << "even: 65507 bytes, up the socket path; odd: small, in the kernel";
}

INSTANTIATE_TEST_SUITE_P(FastPath, FastPathOrderTest, ::testing::Values(true, false),
                         [](const auto& tested) {
                           return std::string(tested.param ? "ToUpstream" : "ToClient");
                         });

// --- ICMP port unreachable while the kernel carries the client's datagrams ---

TEST_F(FastPathTest, PortUnreachableUpstreamDoesNotEndACarriedSession) {
  startFastRelay();
  Peer c = client4();
  platform::SocketAddress session;
  {
    Peer server = upstream();
    session = openCarriedSession(c, server);
  }
  // Nothing listens on the upstream's port now: each datagram, carried in the kernel,
  // draws an ICMP port unreachable, which reaches the session's socket.
  const Counts before = counts();
  constexpr int kIntoTheVoid = 5;
  for (int i = 0; i < kIntoTheVoid; ++i) {
    c.sendTo(kRelay4, "into the void");
    std::this_thread::sleep_for(100ms);
  }
  const Counts during = counts();
  EXPECT_EQ(during.kernelToUpstream - before.kernelToUpstream,
            static_cast<std::uint64_t>(kIntoTheVoid));
  Peer server = upstream();
  for (int i = 0; i < 5; ++i) {
    c.sendTo(kRelay4, numbered("anyone", i));
    const Datagram d = mustReceive(server);
    EXPECT_EQ(d.payload, numbered("anyone", i)) << "a datagram after the ICMP reports was lost";
    EXPECT_EQ(d.from.port(), session.port()) << "the ICMP reports ended the session";
    server.sendTo(d.from, numbered("yes", i));
    EXPECT_EQ(mustReceive(c).payload, numbered("yes", i));
  }
  const Counts after = counts();
  EXPECT_EQ(after.kernelToUpstream - during.kernelToUpstream, 5U);
  EXPECT_EQ(after.kernelToClient - during.kernelToClient, 5U);
  EXPECT_EQ(after.endedByClientSilence + after.endedByUpstreamSilence + after.endedByReceiveFailure,
            0U);
  EXPECT_TRUE(relay_->running());
}

// --- Netfilter's rules reach the sessions that the kernel carries ---

// A rule of the relay host's nftables, added while a session's direction passes in the
// kernel: the program runs before netfilter, so only what goes up meets the rule.
struct Rule {
  const char* name;
  bool toUpstream;    // the rule stops the client's datagrams (else the replies)
  const char* chain;  // nft's chain, with its hook
  const char* match;
  bool sendFails;  // the relay's own send meets it (an output rule): one line each
};

void PrintTo(const Rule& r, std::ostream* os) { *os << r.name; }

class FastPathRecheckTest : public FastPathTest, public ::testing::WithParamInterface<Rule> {
 protected:
  void nft(const std::string& rules) const {
    ASSERT_EQ(net_.exec(net_.relay(), "nft '" + rules + "'"), 0) << rules;
  }
};

TEST_P(FastPathRecheckTest, ARuleAddedMidSessionAppliesWithinTheRecheckPeriod) {
  using Clock = std::chrono::steady_clock;
  const Rule& r = GetParam();
  expectLogLines();
  startRelay(kFastRecheckBinary, "", {hostsLine(false)});
  waitForMetrics();
  Peer server = upstream();
  Peer c = client4();
  c.sendTo(kRelay4, "open");
  const platform::SocketAddress session = mustReceive(server).from;
  server.sendTo(session, "opened");
  ASSERT_EQ(mustReceive(c).payload, "opened");

  // One direction's datagrams every 10 ms, numbered; when each arrives.
  const Peer& sender = r.toUpstream ? c : server;
  const Peer& receiver = r.toUpstream ? server : c;
  const platform::SocketAddress to = r.toUpstream ? kRelay4 : session;
  constexpr auto kPace = 10ms;
  constexpr int kSent = 1100;  // 11 s
  std::vector<Clock::time_point> sentAt(kSent);
  const Clock::time_point start = Clock::now();
  std::thread stream([&] {
    for (std::size_t i = 0; i < sentAt.size(); ++i) {
      std::this_thread::sleep_until(start + static_cast<int>(i) * kPace);
      sentAt[i] = Clock::now();
      sender.trySendTo(to, numbered("seq", static_cast<int>(i), 64));
    }
  });
  std::vector<std::pair<Clock::time_point, int>> arrived;
  const auto receiveUntil = [&](Clock::time_point until) {
    while (Clock::now() < until) {
      if (auto d = receiver.receive(50ms)) {
        arrived.emplace_back(Clock::now(), std::stoi(d->payload.substr(4)));
      }
    }
  };
  const auto carried = [&] {
    const Counts n = counts();
    return r.toUpstream ? n.kernelToUpstream : n.kernelToClient;
  };

  receiveUntil(start + 2s);
  const std::uint64_t carriedBefore = carried();
  const Clock::time_point ruleAdded = Clock::now();
  nft(std::string("add table inet t; add chain inet t ") + r.chain +
      " priority 0; }; add rule inet t c " + r.match + " drop");
  receiveUntil(ruleAdded + 5s);
  const Clock::time_point ruleDeleted = Clock::now();
  nft("delete table inet t");
  const std::uint64_t carriedAtDelete = carried();
  receiveUntil(start + kSent * kPace + 500ms);
  stream.join();
  const std::uint64_t carriedAfter = carried();

  // The bound: the recheck's period (1 s) and the next datagram, with room for a
  // loaded machine.
  constexpr auto kBound = 3s;
  int pastTheBound = 0;
  std::set<int> seen;
  for (const auto& [when, seq] : arrived) {
    pastTheBound += when > ruleAdded + kBound && when < ruleDeleted ? 1 : 0;
    seen.insert(seq);
  }
  EXPECT_GT(carriedBefore, 50U) << "the direction did not pass in the kernel before the rule";
  EXPECT_EQ(pastTheBound, 0) << "datagrams passed the rule for longer than the recheck period";
  // Once the rule is gone the socket path relays the next one, and the kernel carries
  // the direction again.
  int lostAfter = 0;
  for (std::size_t i = 0; i < sentAt.size(); ++i) {
    lostAfter += sentAt[i] > ruleDeleted + 50ms && !seen.contains(static_cast<int>(i)) ? 1 : 0;
  }
  EXPECT_EQ(lostAfter, 0) << "datagrams sent after the rule was deleted were lost";
  EXPECT_GT(carriedAfter, carriedAtDelete + 50) << "the direction did not go back to the kernel";

  if (!r.sendFails) {
    EXPECT_EQ(relay_->log(), "");
    return;
  }
  // As on the socket path: each datagram refused writes its line, every one sent past
  // the bound among them.
  const std::string expected =
      r.toUpstream
          ? "Forward to server error: write udp 10.77.2.1:" + std::to_string(session.port()) +
                "->10.77.2.2:1000: send: Operation not permitted"
          : "Forward to client error: write udp [::]:1000->10.77.1.2:" + std::to_string(c.port()) +
                ": sendto: Operation not permitted";
  std::size_t refusedPastTheBound = 0;
  for (const Clock::time_point when : sentAt) {
    refusedPastTheBound += when > ruleAdded + kBound && when < ruleDeleted ? 1 : 0;
  }
  const std::vector<std::string> lines = relay_->logMessages();
  EXPECT_GE(lines.size(), refusedPastTheBound);
  for (const std::string& line : lines) {
    EXPECT_EQ(line, expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    FastPath, FastPathRecheckTest,
    ::testing::Values(Rule{"ClientBannedOnInput", true, "c { type filter hook input",
                           "ip saddr 10.77.1.2 udp dport 1000", false},
                      Rule{"ClientBannedOnPrerouting", true, "c { type filter hook prerouting",
                           "ip saddr 10.77.1.2 udp dport 1000", false},
                      Rule{"RepliesDroppedOnOutput", false, "c { type filter hook output",
                           "udp sport 1000", true},
                      Rule{"DatagramsToTheUpstreamDroppedOnOutput", true,
                           "c { type filter hook output", "udp dport 1000", true}),
    [](const auto& tested) { return std::string(tested.param.name); });

// --- A restart keeps the sessions the kernel carries ---

// The service manager's store, played by the test, across a kill -9.
class FastPathRestartTest : public FastPathTest {
 protected:
  ~FastPathRestartTest() override { ::unsetenv("NOTIFY_SOCKET"); }
  std::unique_ptr<RelayProcess> startWith(const std::vector<RelayProcess::Passed>& passed) {
    auto relay = std::make_unique<RelayProcess>(net_.relay(), kFastMetricsBinary, "", "", passed);
    waitForMetrics();
    return relay;
  }

  // The first relay, its listening socket held as the manager holds it across runs.
  std::unique_ptr<RelayProcess> startFirst() {
    manager_.start();
    net_.setRelayHosts({hostsLine(false)});
    listening_ = held_.listening();
    return startWith({{listening_, "relay"}});
  }
  // kill -9, after the last new sessions have reached the store; nothing said on the way.
  static void killHard(std::unique_ptr<RelayProcess>& relay) {
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(::kill(relay->pid(), SIGKILL), 0);
    ASSERT_TRUE(relay->waitForExit(2s));
    EXPECT_EQ(relay->log(), "");
  }
  // The next relay, handed what the store holds.
  void restartFromStore() {
    std::vector<RelayProcess::Passed> passed = {{listening_, "relay"}};
    for (const auto& p : manager_.passed()) {
      passed.push_back({held_.hold(p.fd), p.name});
    }
    relay_ = startWith(passed);
  }

  HeldSockets held_{net_.relay()};
  FakeManager manager_;
  int listening_ = -1;
};

TEST_F(FastPathRestartTest, AKilledRelaysSessionGoesOnInTheKernelOfTheNextOne) {
  std::unique_ptr<RelayProcess> first = startFirst();
  Peer server = upstream();
  Peer c = client4();
  const platform::SocketAddress session = openCarriedSession(c, server);
  ASSERT_NO_FATAL_FAILURE(killHard(first));
  // A reply meanwhile waits in the session's socket, which the store holds.
  server.sendTo(session, "while down");
  restartFromStore();
  const Datagram waited = mustReceive(c, 3000ms);
  EXPECT_EQ(waited.payload, "while down");
  // Echoes for longer than a sweep: the restored replies' direction moves into the
  // kernel once the sweeper has seen the socket empty.
  Counts n;
  for (int i = 0; i < 40 && (n.kernelToUpstream == 0 || n.kernelToClient == 0); ++i) {
    c.sendTo(kRelay4, numbered("again", i));
    const Datagram d = mustReceive(server);
    EXPECT_EQ(d.payload, numbered("again", i));
    EXPECT_EQ(d.from.port(), session.port()) << "the restart ended the session";
    server.sendTo(d.from, numbered("still", i));
    EXPECT_EQ(mustReceive(c).payload, numbered("still", i));
    std::this_thread::sleep_for(100ms);
    n = counts();
  }
  EXPECT_EQ(n.restored, 1U);
  EXPECT_GT(n.kernelToUpstream, 0U) << "the new relay's kernel did not take the client's side";
  EXPECT_GT(n.kernelToClient, 0U) << "the new relay's kernel did not take the replies";
}

TEST_F(FastPathRestartTest, ThousandsOfAKilledRelaysSessionsGoOnInTheKernelOfTheNextOne) {
  std::unique_ptr<RelayProcess> first = startFirst();
  Peer server = upstream();
  EchoServer echo(server);
  constexpr int kClients = 2000;
  std::vector<Peer> clients;
  clients.reserve(kClients);
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(client4());
  }
  for (int r = 0; r < 3; ++r) {
    ASSERT_EQ(echoRound(clients, r), kClients) << "round " << r;
  }
  EXPECT_EQ(counts().kernelToUpstream, static_cast<std::uint64_t>(kClients));
  ASSERT_NO_FATAL_FAILURE(killHard(first));
  restartFromStore();

  // Every client goes on in the session it had, none opened afresh. Its first datagram
  // goes up, marked; the restored replies wait for a sweep to see their socket empty.
  EXPECT_EQ(echoRound(clients, 3), kClients);
  std::this_thread::sleep_for(1500ms);  // a sweep, within the sessions' 2 s
  constexpr int kCarriedRounds = 3;
  for (int r = 4; r < 4 + kCarriedRounds; ++r) {
    EXPECT_EQ(echoRound(clients, r), kClients) << "round " << r;
  }
  const Counts n = counts();
  EXPECT_EQ(n.restored, static_cast<std::uint64_t>(kClients));
  EXPECT_EQ(n.sessionsOpened, static_cast<std::uint64_t>(kClients)) << "sessions opened afresh";
  EXPECT_EQ(n.kernelToUpstream, static_cast<std::uint64_t>(kCarriedRounds * kClients));
  EXPECT_GE(n.kernelToClient, static_cast<std::uint64_t>(kCarriedRounds * kClients));
  EXPECT_LE(n.kernelToClient, static_cast<std::uint64_t>((kCarriedRounds + 1) * kClients));
}

// Restarts in quick succession, and thousands of sessions, on both data paths: the
// same binary with loopback's forwarding off (the sockets alone) and on (the kernel).
class FastPathQuickRestartTest : public FastPathRestartTest,
                                 public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    if (!GetParam()) {
      ASSERT_EQ(net_.exec(net_.relay(),
                          "sysctl -qw net.ipv4.conf.lo.forwarding=0 "
                          "net.ipv6.conf.lo.forwarding=0"),
                0);
    }
  }
  // A sample of the metrics page (0 where it is not there).
  std::uint64_t sample(const std::string& name) const {
    std::istringstream lines(metricsPage());
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(name + " ")) {
        return static_cast<std::uint64_t>(std::stod(line.substr(name.size() + 1)));
      }
    }
    return 0;
  }
  void killNow(std::unique_ptr<RelayProcess>& relay) {
    ASSERT_EQ(::kill(relay->pid(), SIGKILL), 0);
    ASSERT_TRUE(relay->waitForExit(2s));
    EXPECT_EQ(relay->log(), "");
  }
};

TEST_P(FastPathQuickRestartTest, ThreeKillsWithinAMomentKeepEverySession) {
  std::unique_ptr<RelayProcess> first = startFirst();
  Peer server = upstream();
  EchoServer echo(server);
  constexpr int kClients = 1000;
  std::vector<Peer> clients;
  clients.reserve(kClients);
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(client4());
  }
  for (int r = 0; r < 3; ++r) {
    ASSERT_EQ(echoRound(clients, r), kClients) << "round " << r;
  }
  std::this_thread::sleep_for(300ms);  // the last sessions reach the store
  ASSERT_NO_FATAL_FAILURE(killNow(first));
  for (int k = 0; k < 3; ++k) {
    // Started again at once; killed again 100 ms after it listens, twice.
    std::vector<RelayProcess::Passed> passed = {{listening_, "relay"}};
    for (const auto& p : manager_.passed()) {
      passed.push_back({held_.hold(p.fd), p.name});
    }
    relay_ = std::make_unique<RelayProcess>(net_.relay(), kFastMetricsBinary, "", "", passed);
    relay_->waitUntilListening(net_.relay());
    if (k < 2) {
      std::this_thread::sleep_for(100ms);
      ASSERT_NO_FATAL_FAILURE(killNow(relay_));
    }
  }
  waitForMetrics();
  int answered = 0;
  for (int r = 3; r < 8; ++r) {
    answered += echoRound(clients, r);
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_EQ(answered, 5 * kClients);
  EXPECT_EQ(sample("udp_relay_sessions_restored_total"), static_cast<std::uint64_t>(kClients));
  EXPECT_EQ(sample("udp_relay_sessions_opened_total"), static_cast<std::uint64_t>(kClients))
      << "sessions opened afresh";
  EXPECT_EQ(sample("udp_relay_sessions_open"), static_cast<std::uint64_t>(kClients));
  EXPECT_EQ(sample(R"(udp_relay_datagrams_total{direction="to_upstream"})"),
            static_cast<std::uint64_t>(5 * kClients));
  if (GetParam()) {
    EXPECT_GT(sample(R"(udp_relay_kernel_datagrams_total{direction="to_upstream"})"), 0U);
  }
}

INSTANTIATE_TEST_SUITE_P(FastPath, FastPathQuickRestartTest, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "kernel" : "sockets"; });

class FastPathManySessionsTest : public FastPathTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    if (!GetParam()) {
      ASSERT_EQ(net_.exec(net_.relay(),
                          "sysctl -qw net.ipv4.conf.lo.forwarding=0 "
                          "net.ipv6.conf.lo.forwarding=0"),
                0);
    }
  }
  std::uint64_t sample(const std::string& name) const {
    std::istringstream lines(metricsPage());
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(name + " ")) {
        return static_cast<std::uint64_t>(std::stod(line.substr(name.size() + 1)));
      }
    }
    return 0;
  }
};

TEST_P(FastPathManySessionsTest, FiveThousandSessionsAnsweredAndEndedAlike) {
  startRelay(kFastMetricsBinary, "", {hostsLine(false)});
  waitForMetrics();
  Peer server = upstream();
  EchoServer echo(server);
  constexpr int kClients = 5000;
  std::vector<Peer> clients;
  clients.reserve(kClients);
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(client4());
  }
  const auto began = std::chrono::steady_clock::now();
  for (int r = 0; r < 5 && std::chrono::steady_clock::now() - began < 40s; ++r) {
    EXPECT_EQ(echoRound(clients, r), kClients) << "round " << r;
  }
  // Timeout 2 s, swept each second: every session ends by silence.
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(sample("udp_relay_sessions_opened_total"), static_cast<std::uint64_t>(kClients));
  EXPECT_EQ(sample("udp_relay_sessions_open"), 0U);
  EXPECT_EQ(sample(R"(udp_relay_sessions_ended_total{cause="client_silence"})") +
                sample(R"(udp_relay_sessions_ended_total{cause="upstream_silence"})"),
            static_cast<std::uint64_t>(kClients));
  EXPECT_EQ(relay_->log(), "");
}

INSTANTIATE_TEST_SUITE_P(FastPath, FastPathManySessionsTest, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "kernel" : "sockets"; });

// --- What the host would decide, on both data paths ---
//
// The same binary on its sockets alone (loopback's forwarding off, which the fast path
// needs) and with the kernel's fast path: what the stack would have refused the kernel
// refuses too, and what leaves is what the socket sends.

struct DataPath {
  const char* name;
  bool kernel;
  bool ipv6;
};

void PrintTo(const DataPath& p, std::ostream* os) { *os << p.name; }

class FastPathStackTest : public FastPathTest, public ::testing::WithParamInterface<DataPath> {
 protected:
  void SetUp() override {
    if (!GetParam().kernel) {
      ASSERT_EQ(net_.exec(net_.relay(),
                          "sysctl -qw net.ipv4.conf.lo.forwarding=0 "
                          "net.ipv6.conf.lo.forwarding=0"),
                0);
    }
  }
  bool isV6() const { return GetParam().ipv6; }
  void start() {
    startRelay(kFastMetricsBinary, "", {hostsLine(isV6())});
    waitForMetrics();
    const bool shown = metricsPage().find("udp_relay_kernel_datagrams_total") != std::string::npos;
    ASSERT_EQ(shown, GetParam().kernel) << "the fast path on where it should be off, or off";
    // And whether it runs, and where not, what refused it, for the operator.
    const std::string page = metricsPage();
    EXPECT_NE(page.find(GetParam().kernel ? "\nudp_relay_kernel_path_on 1\n"
                                          : "\nudp_relay_kernel_path_on 0\n"),
              std::string::npos)
        << page;
    EXPECT_EQ(page.find("udp_relay_kernel_path_off_info{reason=\"") != std::string::npos &&
                  page.find("lo.forwarding") != std::string::npos,
              !GetParam().kernel)
        << page;
  }
  // Opens the client's session at relay and exchanges a few datagrams with pauses, so
  // that on the fast path both directions move into the kernel; the session's address.
  platform::SocketAddress open(const Peer& client, const Peer& server,
                               const platform::SocketAddress& relay) {
    client.sendTo(relay, "open");
    const Datagram first = mustReceive(server);
    EXPECT_EQ(first.payload, "open");
    for (int i = 0; i < 10; ++i) {
      server.sendTo(first.from, numbered("opened", i));
      EXPECT_EQ(mustReceive(client).payload, numbered("opened", i));
      std::this_thread::sleep_for(5ms);
      client.sendTo(relay, numbered("warm", i));
      EXPECT_EQ(mustReceive(server).payload, numbered("warm", i));
    }
    if (GetParam().kernel) {
      const Counts c = counts();
      EXPECT_GE(c.kernelToUpstream, 1U) << "the client's datagrams did not move into the kernel";
      EXPECT_GE(c.kernelToClient, 1U) << "the replies did not move into the kernel";
    }
    return first.from;
  }
  // The payloads that reach peer within wait of each other.
  static std::vector<std::string> drain(const Peer& peer, std::chrono::milliseconds wait) {
    std::vector<std::string> got;
    while (auto d = peer.receive(wait)) {
      got.push_back(d->payload);
    }
    return got;
  }
  std::string macOf(const std::string& ns, const std::string& device) const {
    std::string mac =
        shOutput("ip netns exec " + ns + " cat /sys/class/net/" + device + "/address");
    mac.erase(mac.find_last_not_of(" \n") + 1);
    return mac;
  }
};

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& l : lines) {
    all += l + "\n";
  }
  return all;
}

// The stack's strict reverse-path filter drops a session's addresses and ports that
// arrive on the other link (forged); with it off, the stack delivers them and the
// relay relays them, in order. The fast path cannot know which: it sends them up.
class FastPathReversePathTest : public FastPathStackTest {};

TEST_P(FastPathReversePathTest, ASessionsSourceOnTheWrongLinkIsDecidedByTheStack) {
  const bool v6 = isV6();
  const int rp = std::string(GetParam().name).find("rp_filter_1") != std::string::npos ? 1 : 0;
  const std::string r = std::to_string(rp);
  ASSERT_EQ(net_.exec(net_.relay(), "sysctl -qw net.ipv4.conf.all.rp_filter=" + r +
                                        " net.ipv4.conf.vr1.rp_filter=" + r +
                                        " net.ipv4.conf.vr2.rp_filter=" + r),
            0);
  // The client's link reaches the relay's upstream side and back, and the upstream's
  // the client side: the way a forger on either link would send.
  const std::string vr1 = macOf(net_.relay(), "vr1");
  const std::string vr2 = macOf(net_.relay(), "vr2");
  if (v6) {
    ASSERT_EQ(sh("ip -n " + net_.upstream() + " -6 route add fd77:1::/64 dev vu"), 0);
    ASSERT_EQ(sh("ip -n " + net_.upstream() + " -6 neigh replace fd77:1::1 lladdr " + vr2 +
                 " dev vu nud permanent"),
              0);
    ASSERT_EQ(sh("ip -n " + net_.client() + " -6 route add fd77:2::/64 dev vc"), 0);
    ASSERT_EQ(sh("ip -n " + net_.client() + " -6 neigh replace fd77:2::1 lladdr " + vr1 +
                 " dev vc nud permanent"),
              0);
  } else {
    ASSERT_EQ(sh("ip -n " + net_.upstream() + " route add 10.77.1.0/24 dev vu"), 0);
    ASSERT_EQ(sh("ip -n " + net_.client() + " route add 10.77.2.0/24 dev vc"), 0);
  }
  start();
  Peer server = upstream();
  Peer c = clientOf(v6);
  const platform::SocketAddress relay = relayFor(v6);
  const platform::SocketAddress session = open(c, server, relay);
  const platform::SocketAddress client =
      v6 ? ipv6("fd77:1::2", c.port()) : ipv4("10.77.1.2", c.port());
  const platform::SocketAddress upstreamAt = v6 ? ipv6("fd77:2::2", 1000) : ipv4("10.77.2.2", 1000);
  // As the upstream's socket names it (IPv4-mapped for IPv4), and as a forger would.
  const platform::SocketAddress sessionAt = v6 ? session : ipv4("10.77.2.1", session.port());
  const Counts before = GetParam().kernel ? counts() : Counts{};

  constexpr int kForged = 10;
  for (int i = 0; i < kForged; ++i) {
    ASSERT_TRUE(
        testsupport::sendFromForgedSource(net_.upstream(), client, relay, numbered("forged", i)));
  }
  c.sendTo(relay, "after the forged");
  for (int i = 0; i < kForged; ++i) {
    ASSERT_TRUE(testsupport::sendFromForgedSource(net_.client(), upstreamAt, sessionAt,
                                                  numbered("spoofed", i)));
  }
  server.sendTo(session, "after the spoofed");

  // What the stack decides: with the filter strict, the client's forged datagrams to
  // the listening socket are dropped. The upstream's forged ones to the session's
  // connected socket too, unless early demux finds a route that the socket cached from
  // a reply it received itself, which skips the check (on the socket path it has one; on
  // the fast path, whose replies the socket never saw, not): all or none, then.
  std::vector<std::string> forged;
  std::vector<std::string> spoofed;
  for (int i = 0; i < kForged; ++i) {
    forged.push_back(numbered("forged", i));
    spoofed.push_back(numbered("spoofed", i));
  }
  const bool delivered = v6 || rp == 0;
  std::vector<std::string> wantAtUpstream = delivered ? forged : std::vector<std::string>{};
  wantAtUpstream.emplace_back("after the forged");
  EXPECT_EQ(joined(drain(server, 500ms)), joined(wantAtUpstream));
  std::vector<std::string> atClient = drain(c, 500ms);
  ASSERT_FALSE(atClient.empty());
  EXPECT_EQ(atClient.back(), "after the spoofed");
  atClient.pop_back();
  if (delivered || !atClient.empty()) {
    EXPECT_EQ(joined(atClient), joined(spoofed));
  }
  if (GetParam().kernel) {
    const Counts after = counts();
    // Up the socket path; the next datagram of each direction behind them (carried only
    // once the relay has taken those that went up before it).
    EXPECT_LE(after.kernelToUpstream - before.kernelToUpstream, 1U)
        << "a datagram from the wrong link carried in the kernel";
    EXPECT_LE(after.kernelToClient - before.kernelToClient, 1U)
        << "a datagram from the wrong link carried in the kernel";
  }
}

INSTANTIATE_TEST_SUITE_P(FastPath, FastPathReversePathTest,
                         ::testing::Values(DataPath{"IPv4_rp_filter_1_kernel", true, false},
                                           DataPath{"IPv4_rp_filter_1_sockets", false, false},
                                           DataPath{"IPv4_rp_filter_0_kernel", true, false},
                                           DataPath{"IPv4_rp_filter_0_sockets", false, false},
                                           DataPath{"IPv6_kernel", true, true},
                                           DataPath{"IPv6_sockets", false, true}),
                         [](const auto& tested) { return std::string(tested.param.name); });

// A relay address deleted under traffic (another address stays on its link): the
// client's datagrams to it are no longer the host's, and replies cannot leave from it;
// the relay says so for each, and the client gets nothing from it.
class FastPathDeletedAddressTest : public FastPathStackTest {};

TEST_P(FastPathDeletedAddressTest, NothingIsRelayedThroughARelayAddressTheHostNoLongerHas) {
  const bool v6 = isV6();
  expectLogLines();
  const std::string added = v6 ? "fd77:1::5/64" : "10.77.1.5/24";
  ASSERT_EQ(sh("ip -n " + net_.relay() + " addr add " + added + " dev vr1" + (v6 ? " nodad" : "")),
            0);
  start();
  Peer server = upstream();
  Peer c = clientOf(v6);
  const platform::SocketAddress relay = v6 ? ipv6("fd77:1::5", 1000) : ipv4("10.77.1.5", 1000);
  const platform::SocketAddress session = open(c, server, relay);
  ASSERT_EQ(sh("ip -n " + net_.relay() + " addr del " + added + " dev vr1"), 0);

  constexpr int kEach = 5;
  for (int i = 0; i < kEach; ++i) {
    c.sendTo(relay, numbered("to the deleted", i));
    server.sendTo(session, numbered("reply", i));
  }
  for (int i = 0; i < 200 && relay_->logMessages().size() < kEach; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(joined(drain(server, 300ms)), "") << "datagrams to a deleted address relayed";
  EXPECT_EQ(joined(drain(c, 300ms)), "") << "replies from a deleted address";
  // One line a reply, as the socket path writes them.
  const std::string line = std::string("Forward to client error: write udp [::]:1000->") +
                           (v6 ? "[fd77:1::2]:" : "10.77.1.2:") + std::to_string(c.port()) +
                           ": sendto: " + (v6 ? "Invalid argument" : "Network is unreachable");
  EXPECT_EQ(joined(relay_->logMessages()), joined(std::vector<std::string>(kEach, line)));
}

INSTANTIATE_TEST_SUITE_P(FastPath, FastPathDeletedAddressTest,
                         ::testing::Values(DataPath{"IPv4_kernel", true, false},
                                           DataPath{"IPv4_sockets", false, false},
                                           DataPath{"IPv6_kernel", true, true},
                                           DataPath{"IPv6_sockets", false, true}),
                         [](const auto& tested) { return std::string(tested.param.name); });

// A datagram's header fields as a peer's socket receives them.
struct Fields {
  std::string payload;
  int tos = -1;  // TOS or traffic class
  int hops = -1;
};

void receiveFields(const Peer& peer) {
  const int on = 1;
  for (auto [level, name] :
       {std::pair{IPPROTO_IP, IP_RECVTOS}, std::pair{IPPROTO_IP, IP_RECVTTL},
        std::pair{IPPROTO_IPV6, IPV6_RECVTCLASS}, std::pair{IPPROTO_IPV6, IPV6_RECVHOPLIMIT}}) {
    ::setsockopt(peer.fd(), level, name, &on, sizeof on);  // an IPv4 peer has no IPv6's
  }
}

std::optional<Fields> receiveWithFields(const Peer& peer, std::chrono::milliseconds wait) {
  pollfd p{peer.fd(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) {
    return std::nullopt;
  }
  char buffer[2048];
  alignas(cmsghdr) char control[256];
  iovec iov{buffer, sizeof buffer};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(peer.fd(), &m, 0);
  if (n < 0) {
    return std::nullopt;
  }
  Fields f;
  f.payload.assign(buffer, static_cast<std::size_t>(n));
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    int v = 0;
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) {
      v = *reinterpret_cast<unsigned char*>(CMSG_DATA(c));
      f.tos = v;
    } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) {
      std::memcpy(&v, CMSG_DATA(c), sizeof v);
      f.hops = v;
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS) {
      std::memcpy(&v, CMSG_DATA(c), sizeof v);
      f.tos = v;
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT) {
      std::memcpy(&v, CMSG_DATA(c), sizeof v);
      f.hops = v;
    }
  }
  return f;
}

// The client's DSCP and ECN do not pass (the relay's sockets send 0), and a changed
// default hop limit of the host is followed within its bound (a second and two sweeps
// of 1 s here), in both directions.
class FastPathHeaderTest : public FastPathStackTest {};

TEST_P(FastPathHeaderTest, DatagramsLeaveWithTheSocketsFieldsAndFollowTheHostsDefaults) {
  const bool v6 = isV6();
  start();
  Peer server = upstream();
  Peer c = clientOf(v6);
  const platform::SocketAddress relay = relayFor(v6);
  const platform::SocketAddress session = open(c, server, relay);
  receiveFields(server);
  receiveFields(c);
  const int marked = 0xb9;  // a DSCP and ECN's CE
  if (v6) {
    ASSERT_EQ(::setsockopt(c.fd(), IPPROTO_IPV6, IPV6_TCLASS, &marked, sizeof marked), 0);
  } else {
    ASSERT_EQ(::setsockopt(c.fd(), IPPROTO_IP, IP_TOS, &marked, sizeof marked), 0);
  }
  ASSERT_EQ(::setsockopt(server.fd(), IPPROTO_IPV6, IPV6_TCLASS, &marked, sizeof marked), 0);
  ASSERT_EQ(::setsockopt(server.fd(), IPPROTO_IP, IP_TOS, &marked, sizeof marked), 0);
  const Counts before = GetParam().kernel ? counts() : Counts{};
  for (int i = 0; i < 5; ++i) {
    c.sendTo(relay, numbered("marked", i));
    const auto up = receiveWithFields(server, 2000ms);
    ASSERT_TRUE(up);
    EXPECT_EQ(up->payload, numbered("marked", i));
    EXPECT_EQ(up->tos, 0) << "the client's TOS passed";
    EXPECT_EQ(up->hops, 64);
    server.sendTo(session, numbered("marked reply", i));
    const auto down = receiveWithFields(c, 2000ms);
    ASSERT_TRUE(down);
    EXPECT_EQ(down->payload, numbered("marked reply", i));
    EXPECT_EQ(down->tos, 0) << "the upstream's TOS passed";
    EXPECT_EQ(down->hops, 64);
  }
  if (GetParam().kernel) {
    const Counts after = counts();
    EXPECT_EQ(after.kernelToUpstream - before.kernelToUpstream, 5U);
    EXPECT_EQ(after.kernelToClient - before.kernelToClient, 5U);
  }

  constexpr int kChanged = 42;
  const std::string k = std::to_string(kChanged);
  ASSERT_EQ(net_.exec(net_.relay(), v6 ? "sysctl -qw net.ipv6.conf.vr1.hop_limit=" + k +
                                             " net.ipv6.conf.vr2.hop_limit=" + k
                                       : "sysctl -qw net.ipv4.ip_default_ttl=" + k),
            0);
  // Within the bound, then for a while: every datagram with the new default.
  int followedAt = -1;
  for (int i = 0; i < 60; ++i) {
    c.sendTo(relay, numbered("after", i));
    const auto up = receiveWithFields(server, 2000ms);
    ASSERT_TRUE(up);
    server.sendTo(session, numbered("after reply", i));
    const auto down = receiveWithFields(c, 2000ms);
    ASSERT_TRUE(down);
    if (followedAt < 0 && up->hops == kChanged && down->hops == kChanged) {
      followedAt = i;
    }
    if (followedAt >= 0) {
      EXPECT_EQ(up->hops, kChanged) << i;
      EXPECT_EQ(down->hops, kChanged) << i;
    }
    if (followedAt >= 0 && i >= followedAt + 5) {
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(followedAt, 0) << "the changed default not followed within 6 s";
}

INSTANTIATE_TEST_SUITE_P(FastPath, FastPathHeaderTest,
                         ::testing::Values(DataPath{"IPv4_kernel", true, false},
                                           DataPath{"IPv4_sockets", false, false},
                                           DataPath{"IPv6_kernel", true, true},
                                           DataPath{"IPv6_sockets", false, true}),
                         [](const auto& tested) { return std::string(tested.param.name); });

}  // namespace
}  // namespace e2e
