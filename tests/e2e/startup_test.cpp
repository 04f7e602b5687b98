// Start-up: its fatal failures, the choice of upstream address and of data path, and a
// quiet start.
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "e2e/relay_fixture.hpp"
#include "platform/io_ring.hpp"

namespace e2e {
namespace {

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

TEST_F(StartupTest, PortTakenEndsWithListenErrorAndStatusOne) {
  Peer squatter(net_.relay(), ipv4("0.0.0.0", 1000));
  RelayProcess relay(net_.relay(), kShortRelayBinary);
  EXPECT_EQ(relay.waitForExit(5s), 1);
  EXPECT_EQ(relay.logMessages(),
            std::vector<std::string>{"Listen relay UDP error: listen udp :1000: bind: Address "
                                     "already in use"});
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
