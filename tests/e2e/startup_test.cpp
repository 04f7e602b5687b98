// Start-up: its fatal failures, the choice of upstream address and of data path, and a
// quiet start.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "e2e/relay_fixture.hpp"
#include "platform/io_ring.hpp"
#include "platform/udp_socket.hpp"

namespace e2e {
namespace {

// A socket of another program of the relay's user, bound in ns to local, with
// SO_REUSEPORT if asked; closed on failure, with errno.
platform::UdpSocket bindElsewhere(const std::string& ns, const platform::SocketAddress& local,
                                  bool reusePort) {
  InNamespace inside(ns);
  const int fd = ::socket(local.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  const int off = 0;
  if ((local.family() == AF_INET6 &&
       ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) ||
      (reusePort && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) ||
      ::bind(fd, local.data(), local.size()) != 0) {
    const int bindError = errno;
    ::close(fd);
    errno = bindError;
    return platform::UdpSocket();
  }
  return platform::UdpSocket::adopt(fd, local.family());
}

class StartupTest : public RelayTest {
 protected:
  // The relay's io_uring instances: one per thread for its loop, one for its sends.
  int ringsOfRelay() const {
    int rings = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(
             "/proc/" + std::to_string(relay_->pid()) + "/fd", ec)) {
      rings += std::filesystem::read_symlink(e.path(), ec) == "anon_inode:[io_uring]";
    }
    return rings;
  }
  void expectRelaysBothWays() {
    Peer server = upstream();
    Peer c = client4();
    c.sendTo(kRelay4, "request");
    Datagram atServer = mustReceive(server);
    EXPECT_EQ(atServer.payload, "request");
    server.sendTo(atServer.from, "reply");
    EXPECT_EQ(mustReceive(c).payload, "reply");
  }
};

// The binaries under test are the configured build's (io_uring where this system
// allows it) or the epoll-only ones; each suite runs against one kind.
TEST_F(StartupTest, UsesTheDataPathItWasBuiltFor) {
  startRelay(kRelayBinary);
  expectRelaysBothWays();
  const bool ring = std::string(RELAY_DATA_PATH) == "io_uring" && platform::IoRing::available();
  EXPECT_EQ(ringsOfRelay() > 0, ring) << RELAY_DATA_PATH;
}

TEST_F(StartupTest, WhereIoUringIsRefusedRelaysOnEpollAndSaysNothing) {
  startRelay(kRelayBinary, RELAY_WITHOUT_IO_URING);
  expectRelaysBothWays();
  EXPECT_EQ(ringsOfRelay(), 0);
}

// What holds port 1000 in the relay's namespace when a relay starts.
struct PortHolder {
  const char* name;
  const char* address;  // another program's socket on it; nullptr: a relay
  bool reusePort;
};

void PrintTo(const PortHolder& c, std::ostream* os) { *os << c.name; }

class PortTakenTest : public StartupTest, public ::testing::WithParamInterface<PortHolder> {};

TEST_P(PortTakenTest, EndsWithListenErrorAndStatusOne) {
  const char* address = GetParam().address;
  platform::UdpSocket holder;
  if (address != nullptr) {
    const platform::SocketAddress at =
        std::strchr(address, ':') ? ipv6(address, 1000) : ipv4(address, 1000);
    holder = bindElsewhere(net_.relay(), at, GetParam().reusePort);
    ASSERT_FALSE(holder.isClosed()) << std::strerror(errno);
  } else {
    startRelay(kRelayBinary);
  }
  RelayProcess relay(net_.relay(), kShortRelayBinary);
  EXPECT_EQ(relay.waitForExit(5s), 1);
  EXPECT_EQ(relay.logMessages(),
            std::vector<std::string>{"Listen relay UDP error: listen udp :1000: bind: Address "
                                     "already in use"});
  if (address == nullptr) {
    expectRelaysBothWays();  // the first relay goes on as before
  }
}

INSTANTIATE_TEST_SUITE_P(Holders, PortTakenTest,
                         ::testing::Values(PortHolder{"Socket", "0.0.0.0", false},
                                           PortHolder{"ReusePortSocket", "::", true},
                                           PortHolder{"ReusePortIpv4Socket", "0.0.0.0", true},
                                           PortHolder{"ReusePortSocketOnTheRelaysAddress",
                                                      "10.77.1.1", true},
                                           PortHolder{"AnotherRelay", nullptr, false}),
                         [](const auto& tested) { return std::string(tested.param.name); });

// The relay's workers share their port in one group; a socket that joins it later
// (another program of the same user) gets no client.
TEST_F(StartupTest, ASocketThatJoinsThePortLaterGetsNoClient) {
  startRelay(kRelayBinary);
  Peer server = upstream();
  EchoServer echo(server);
  // Answered: the relay has bound all its sockets.
  Peer first = client4();
  first.sendTo(kRelay4, "first");
  ASSERT_EQ(mustReceive(first).payload, "first");
  platform::UdpSocket joiner = bindElsewhere(net_.relay(), ipv6("::", 1000), true);
  // A relay of one worker binds its port alone: then nothing can join.
  ASSERT_TRUE(!joiner.isClosed() || errno == EADDRINUSE) << std::strerror(errno);
  std::vector<Peer> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(i % 2 ? client6() : client4());
    clients.back().sendTo(i % 2 ? kRelay6 : kRelay4, "client " + std::to_string(i));
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    EXPECT_EQ(mustReceive(clients[i]).payload, "client " + std::to_string(i));
  }
  if (!joiner.isClosed()) {
    pollfd p{joiner.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 100), 0) << "the socket that joined took clients";
  }
}

TEST_F(StartupTest, UnknownUpstreamEndsWithResolveErrorAndStatusOne) {
  net_.setRelayHosts({});
  RelayProcess relay(net_.relay(), kShortRelayBinary);
  EXPECT_EQ(relay.waitForExit(5s), 1);
  EXPECT_EQ(relay.logMessages(), std::vector<std::string>{"Resolve server addr error: lookup " +
                                                          kShortHost + ": no such host"});
}

// Given descriptors for its listening sockets and none to spare, the lookup cannot
// open the resolver's files: the line gives the system's cause, not "no such host".
TEST_F(StartupTest, LookupShortOfDescriptorsSaysWhyNotNoSuchHost) {
  net_.setRelayHosts({"10.77.2.2 " + kShortHost});
  const std::string resolveLine = "Resolve server addr error: lookup " + kShortHost + ": ";
  std::vector<std::string> lookups;
  // Upwards from too few for the loader: the first limit past the listening sockets
  // stops the relay at its lookup, and a later one lets it through.
  const int most = 16 + 2 * static_cast<int>(std::thread::hardware_concurrency());
  for (int limit = 3; limit <= most; ++limit) {
    const std::string n = std::to_string(limit);
    RelayProcess relay(net_.relay(), kShortRelayBinary, "prlimit --nofile=" + n + ":" + n);
    const auto status = relay.waitForExit(1500ms);
    const auto lines = relay.logMessages();
    const std::string last = lines.empty() ? "" : lines.back();
    if (last.rfind(resolveLine, 0) == 0) {
      lookups.push_back(last);
      continue;
    }
    const bool beforeLookup =
        relay.log().find("error while loading shared libraries") != std::string::npos ||
        last.rfind("Listen relay UDP error: ", 0) == 0;
    if (!status || !beforeLookup) {
      break;  // past the lookup
    }
  }
  ASSERT_FALSE(lookups.empty()) << "no limit stopped the relay at its lookup";
  for (const std::string& line : lookups) {
    EXPECT_EQ(line, resolveLine + "getaddrinfo: Too many open files");
  }
}

TEST_F(StartupTest, LogLineCarriesLocalDateAndTime) {
  net_.setRelayHosts({});
  RelayProcess relay(net_.relay(), kShortRelayBinary);
  ASSERT_EQ(relay.waitForExit(5s), 1);
  const std::string log = relay.log();
  ASSERT_GE(log.size(), 20U);
  for (std::size_t i : {4U, 7U}) {
    EXPECT_EQ(log[i], '/') << log;
  }
  for (std::size_t i : {13U, 16U}) {
    EXPECT_EQ(log[i], ':') << log;
  }
  EXPECT_EQ(log[10], ' ');
  EXPECT_EQ(log.back(), '\n');
}

struct UpstreamChoice {
  const char* name;
  std::vector<std::string> hosts;
  const char* expectedSource;  // the relay's address that the upstream server sees
};

void PrintTo(const UpstreamChoice& c, std::ostream* os) { *os << c.name; }

class UpstreamAddressTest : public RelayTest,
                            public ::testing::WithParamInterface<UpstreamChoice> {};

TEST_P(UpstreamAddressTest, UsesFirstIpv4AddressElseFirstAddress) {
  std::vector<std::string> hosts;
  for (const auto& address : GetParam().hosts) {
    hosts.push_back(address + " " + kShortHost);
  }
  startRelay(kShortRelayBinary, "", hosts);
  Peer server = upstream();
  Peer client = client4();
  client.sendTo(kRelay4, "hello");
  Datagram d = mustReceive(server);
  EXPECT_EQ(d.payload, "hello");
  const std::string from = d.from.text();
  EXPECT_EQ(from.rfind(GetParam().expectedSource, 0), 0U) << from;
}

INSTANTIATE_TEST_SUITE_P(
    Resolution, UpstreamAddressTest,
    ::testing::Values(UpstreamChoice{"Ipv4Only", {"10.77.2.2"}, "10.77.2.1:"},
                      UpstreamChoice{"Ipv6ListedFirst", {"fd77:2::2", "10.77.2.2"}, "10.77.2.1:"},
                      UpstreamChoice{"Ipv6Only", {"fd77:2::2"}, "[fd77:2::1]:"}),
    [](const auto& tested) { return std::string(tested.param.name); });

}  // namespace
}  // namespace e2e
