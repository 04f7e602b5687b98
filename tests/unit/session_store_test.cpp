// The names under which sessions' sockets wait in the service manager's store.
#include "relay/session_store.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "support/peers.hpp"

namespace {

using relay::SessionStore;

platform::LocalAddress local(const char* ip6, unsigned interface, bool known) {
  platform::LocalAddress l;
  inet_pton(AF_INET6, ip6, &l.ip);
  l.interface = interface;
  l.known = known;
  return l;
}

TEST(SessionStoreTest, NamesGiveBackTheClientAndTheAddressItAsked) {
  const std::pair<platform::SocketAddress, platform::LocalAddress> cases[] = {
      {testsupport::ipv6("::ffff:10.77.1.2", 40000), local("::ffff:10.77.1.1", 0, true)},
      {testsupport::ipv4("192.0.2.7", 5353), local("::", 0, false)},
      {testsupport::ipv6("fe80::1%1", 1), local("fe80::2", 1, true)},
  };
  for (const auto& [client, sentTo] : cases) {
    const std::string name = SessionStore::nameOf(client, sentTo);
    EXPECT_LE(name.size(), 255U);
    EXPECT_EQ(name.find_first_of(":\n"), std::string::npos) << name;
    auto owner = SessionStore::parseName(name);
    ASSERT_TRUE(owner) << name;
    EXPECT_EQ(owner->client.text(), client.text());
    EXPECT_TRUE(owner->client.key() == client.key());
    EXPECT_EQ(std::memcmp(&owner->local.ip, &sentTo.ip, sizeof sentTo.ip), 0);
    EXPECT_EQ(owner->local.interface, sentTo.interface);
    EXPECT_EQ(owner->local.known, sentTo.known);
  }
}

TEST(SessionStoreTest, OtherNamesAreNoSessions) {
  const std::string good = SessionStore::nameOf(testsupport::ipv4("192.0.2.7", 53), {});
  for (const std::string& name :
       {std::string("udp-relay.socket"), std::string(""), good.substr(0, good.size() - 1),
        "s" + good.substr(3), good.substr(0, 5) + "zz" + good.substr(7),
        std::string("s0200-00-0-1")}) {
    EXPECT_FALSE(SessionStore::parseName(name)) << name;
  }
}

}  // namespace
