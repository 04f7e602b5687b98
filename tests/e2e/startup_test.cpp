// Start-up: its fatal failures, the choice of upstream address, and a quiet start.
#include "e2e/relay_fixture.hpp"

namespace e2e {
namespace {

class StartupTest : public RelayTest {};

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
