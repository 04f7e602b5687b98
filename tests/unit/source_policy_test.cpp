// Which senders are taken as clients.
#include "relay/source_policy.hpp"

#include <gtest/gtest.h>

#include "support/peers.hpp"

namespace {

using testsupport::ipv4;
using testsupport::ipv6;

struct SourceCase {
  const char* name;
  platform::SocketAddress source;
  bool accepted;
};

void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }

class SourcePolicyTest : public ::testing::TestWithParam<SourceCase> {};

TEST_P(SourcePolicyTest, RefusesSourcesThatCannotSendOrAreTheRelaysOwnTraffic) {
  relay::SourcePolicy policy(ipv4("192.0.2.10", 1000), 1000);
  platform::LocalAddress sentTo;
  sentTo.ip = ipv4("198.51.100.1", 0).ip6();
  sentTo.known = true;
  EXPECT_EQ(policy.accepts(GetParam().source, sentTo), GetParam().accepted);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, SourcePolicyTest,
    ::testing::Values(SourceCase{"Client", ipv4("203.0.113.5", 40000), true},
                      SourceCase{"Ipv6Client", ipv6("2001:db8::5", 40000), true},
                      SourceCase{"ClientAtTheRelaysPort", ipv4("203.0.113.5", 1000), true},
                      SourceCase{"PortZero", ipv4("203.0.113.5", 0), false},
                      SourceCase{"Unspecified", ipv4("0.0.0.0", 5000), false},
                      SourceCase{"Ipv6Unspecified", ipv6("::", 5000), false},
                      SourceCase{"LimitedBroadcast", ipv4("255.255.255.255", 5000), false},
                      SourceCase{"Multicast", ipv4("239.1.2.3", 5000), false},
                      SourceCase{"Ipv6Multicast", ipv6("ff02::1", 5000), false},
                      SourceCase{"UpstreamEndpoint", ipv4("192.0.2.10", 1000), false},
                      SourceCase{"UpstreamMapped", ipv6("::ffff:192.0.2.10", 1000), false},
                      SourceCase{"UpstreamOtherPort", ipv4("192.0.2.10", 1001), true},
                      SourceCase{"AddressAskedAtRelayPort", ipv4("198.51.100.1", 1000), false},
                      SourceCase{"AddressAskedOtherPort", ipv4("198.51.100.1", 5000), true},
                      SourceCase{"LoopbackAtRelayPort", ipv4("127.0.0.1", 1000), false},
                      SourceCase{"Ipv6LoopbackAtRelayPort", ipv6("::1", 1000), false}),
    [](const auto& tested) { return std::string(tested.param.name); });

}  // namespace
