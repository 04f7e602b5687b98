// Which senders are taken as clients.
#include "relay/source_policy.hpp"

#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>

#include "platform/local_addresses.hpp"
#include "platform/socket_address.hpp"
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

// The relay reads the host's addresses without netlink; the C library reads them with
// it. Both must see the same addresses and the same networks' top addresses.
TEST(LocalAddressesTest, ListsWhatTheCLibraryLists) {
  platform::Error err;
  const platform::LocalAddresses local = platform::LocalAddresses::read(err);
  ASSERT_FALSE(err) << err.text();
  ifaddrs* list = nullptr;
  ASSERT_EQ(::getifaddrs(&list), 0);
  int checked = 0;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    const sockaddr* a = i->ifa_addr;
    if (a == nullptr || (a->sa_family != AF_INET && a->sa_family != AF_INET6)) {
      continue;
    }
    const socklen_t len = a->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    const platform::SocketAddress own = platform::SocketAddress::fromSockaddr(a, len);
    EXPECT_TRUE(local.isOwn(own.ip6())) << own.text() << " on " << i->ifa_name;
    EXPECT_FALSE(local.isBroadcast(own.ip6())) << own.text();
    ++checked;
    if (a->sa_family == AF_INET && i->ifa_netmask != nullptr) {
      const auto ip = reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr;
      const auto mask = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr;
      if (ntohl(mask) < 0xfffffffeU) {
        const platform::SocketAddress top = platform::SocketAddress::ipv4(ntohl(ip | ~mask), 0);
        EXPECT_TRUE(local.isBroadcast(top.ip6())) << top.text() << " on " << i->ifa_name;
      }
      if ((i->ifa_flags & IFF_BROADCAST) != 0 && i->ifa_broadaddr != nullptr) {
        const platform::SocketAddress configured =
            platform::SocketAddress::fromSockaddr(i->ifa_broadaddr, sizeof(sockaddr_in));
        EXPECT_TRUE(local.isBroadcast(configured.ip6())) << configured.text();
      }
    }
  }
  ::freeifaddrs(list);
  EXPECT_GT(checked, 0) << "no loopback address at all";
  EXPECT_FALSE(local.isOwn(testsupport::ipv4("192.0.2.77", 0).ip6()));
}

}  // namespace
