// Which senders are taken as clients.
#include "relay/source_policy.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>

#include "platform/local_addresses.hpp"
#include "platform/socket_address.hpp"
#include "support/netns.hpp"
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
  platform::LocalAddressReader reader;
  const platform::LocalAddresses local = reader.read(err);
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

// Lowers the descriptor limit to the descriptors open now and fills every free slot
// below it: from here on, opening anything fails with EMFILE. For a child process,
// which takes the limit and the descriptors with it when it ends.
std::string fillDescriptorTable() {
  rlim_t highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max<rlim_t>(highest, std::stoul(entry.path().filename().string()));
  }
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = highest + 1;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return std::string("setrlimit: ") + std::strerror(errno);
  }
  for (rlim_t i = 0; i <= highest && ::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0; ++i) {
  }
  const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe >= 0 || errno != EMFILE) {
    return "the descriptor table is not full";
  }
  return "";
}

// One message of a child, up to its '\0'; what came within the wait.
std::string readMessage(int fd) {
  std::string message;
  for (int turns = 0; turns < 1000; ++turns) {
    pollfd p{fd, POLLIN, 0};
    char c = 0;
    if (::poll(&p, 1, 10000) != 1 || ::read(fd, &c, 1) != 1) {
      return message + " [the child said no more]";
    }
    if (c == '\0') {
      return message;
    }
    message += c;
  }
  return message;
}

// Runs prepare in a child process, fills the child's descriptor table, lets this
// process run meanwhile, then runs check in the child. What prepare and check found
// wrong, "" for nothing each.
std::pair<std::string, std::string> inChildWithFullTable(
    const std::function<std::string()>& prepare, const std::function<void()>& meanwhile,
    const std::function<std::string()>& check) {
  int toParent[2];
  int toChild[2];
  if (::pipe2(toParent, O_CLOEXEC) != 0 || ::pipe2(toChild, O_CLOEXEC) != 0) {
    return {"pipe failed", ""};
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(30);  // a child that hangs ends anyway
    auto say = [&](const std::string& m) { (void)!::write(toParent[1], m.c_str(), m.size() + 1); };
    std::string found = prepare();
    if (found.empty()) {
      found = fillDescriptorTable();
    }
    say(found);
    char go = 0;
    if (!found.empty() || ::read(toChild[0], &go, 1) != 1) {
      ::_exit(1);
    }
    say(check());
    ::_exit(0);
  }
  ::close(toParent[1]);
  ::close(toChild[0]);
  std::pair<std::string, std::string> found;
  if (pid > 0) {
    found.first = readMessage(toParent[0]);
    if (found.first.empty()) {
      meanwhile();
      (void)!::write(toChild[1], "g", 1);
      found.second = readMessage(toParent[0]);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  } else {
    found.first = "fork failed";
  }
  ::close(toParent[0]);
  ::close(toChild[1]);
  return found;
}

// The reader keeps what it reads through: a relay whose sessions took every
// descriptor still reads the host's addresses.
TEST(LocalAddressesTest, ReadsWhenNoDescriptorIsFree) {
  platform::LocalAddressReader reader;
  auto read = [&reader] {
    platform::Error err;
    const platform::LocalAddresses local = reader.read(err);
    if (err) {
      return err.text();
    }
    return local.isOwn(testsupport::ipv4("127.0.0.1", 0).ip6()) ? std::string()
                                                                : std::string("no 127.0.0.1");
  };
  const auto [before, after] = inChildWithFullTable(
      read, [] {}, read);
  EXPECT_EQ(before, "");
  EXPECT_EQ(after, "");
}

// Addresses added while the relay runs, every descriptor taken by then: the next
// refresh knows them as the relay's own, and the new network's top address as its
// broadcast address.
TEST(SourcePolicyRefreshTest, SeesAddressesAddedWhileNoDescriptorIsFree) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "network namespaces need root";
  }
  testsupport::Topology net;
  struct Expected {
    platform::SocketAddress source;
    bool accepted;
  };
  const std::vector<Expected> expected{
      {ipv4("10.77.3.1", 1000), false},    // the relay's new address, at its port
      {ipv6("fd77:3::1", 1000), false},    // the same for IPv6
      {ipv4("10.77.3.255", 5000), false},  // the new network's broadcast address
      {ipv4("10.77.3.7", 1000), true},     // a client on the new network
  };
  std::optional<relay::SourcePolicy> policy;
  const platform::LocalAddress sentTo;  // not known: only the address list tells
  auto accepts = [&](bool added) {
    std::string wrong;
    for (const Expected& e : expected) {
      const bool want = added ? e.accepted : true;  // before, none of them is known
      if (policy->accepts(e.source, sentTo) != want) {
        wrong += e.source.text() + (want ? " refused; " : " accepted; ");
      }
    }
    return wrong;
  };
  const auto [before, after] = inChildWithFullTable(
      [&] {
        const int ns = ::open(("/run/netns/" + net.relay()).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
          return std::string("cannot enter ") + net.relay();
        }
        ::close(ns);
        policy.emplace(ipv4("10.77.2.2", 1000), 1000);
        return accepts(false);
      },
      [&] {
        EXPECT_EQ(net.exec(net.relay(), "ip addr add 10.77.3.1/24 dev vr1"), 0);
        EXPECT_EQ(net.exec(net.relay(), "ip addr add fd77:3::1/64 dev vr1 nodad"), 0);
      },
      [&] {
        policy->refreshLocalAddresses();
        return accepts(true);
      });
  EXPECT_EQ(before, "");
  EXPECT_EQ(after, "");
}

}  // namespace
