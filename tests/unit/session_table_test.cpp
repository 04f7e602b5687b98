// The session table's operations, with the time given by hand.
#include "relay/session_table.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "support/peers.hpp"

namespace {

using namespace std::chrono_literals;
using platform::SocketAddress;
using platform::TimePoint;
using relay::session;
using relay::SessionTable;
using testsupport::ipv4;
using testsupport::ipv6;

// Checks the session table and its counts per source, using sessions on real sockets and a fixed
// time instead of a clock. A test files sessions with insert, which leaves the table as their
// owner and hands back a raw pointer for comparison. It then ends them through sweep or
// removeSession and looks at what the table still finds. Sessions that sweep ends move into
// removed and stay alive there, so raw pointers to them remain valid until the test is over.
class SessionTableTest : public ::testing::Test {
 protected:
  SessionTableTest() : table(counters, 60s, &sources) {}

  // A session with a real connected socket.
  std::unique_ptr<session> makeSession(const SocketAddress& client, TimePoint lastActive) {
    platform::Error err;
    // Connecting a UDP socket sends nothing, so no one needs to listen on port 9.
    auto conn = platform::UdpSocket::dial(ipv4("127.0.0.1", 9), err);
    EXPECT_FALSE(err) << err.text();
    return std::make_unique<session>(client, platform::LocalAddress{}, std::move(conn), lastActive,
                                     nullptr);
  }
  session* insert(const SocketAddress& client, TimePoint lastActive) {
    auto s = makeSession(client, lastActive);
    // Taken before the move below, which leaves s empty.
    session* raw = s.get();
    table.insertSession(client.key(), std::move(s));
    return raw;
  }
  std::size_t sweep(TimePoint at) {
    return table.removeIdleSessions(
        at, [this](std::unique_ptr<session> s) { removed.push_back(std::move(s)); });
  }

  const TimePoint now = TimePoint(1000s);
  // Declared before table, which is built from sources and counters, so that both exist first and
  // are destroyed after it.
  relay::SourceCounts sources;
  relay::WorkerCounters counters;
  SessionTable table;
  std::vector<std::unique_ptr<session>> removed;
};

TEST_F(SessionTableTest, KeysAreWholeAddressesPortAndScope) {
  const SocketAddress a = ipv4("192.0.2.7", 5000);
  session* s = insert(a, now);
  EXPECT_EQ(table.findSession(a.key()), s);
  // An IPv4 client reported as IPv4-mapped by a dual-stack socket is the same client.
  EXPECT_EQ(table.findSession(ipv6("::ffff:192.0.2.7", 5000).key()), s);
  EXPECT_EQ(table.findSession(ipv4("192.0.2.7", 5001).key()), nullptr);
  EXPECT_EQ(table.findSession(ipv4("192.0.2.8", 5000).key()), nullptr);
  // A scoped address: the zone is part of the client.
  in6_addr ll{};
  inet_pton(AF_INET6, "fe80::1", &ll);
  session* scoped = insert(SocketAddress::ipv6(ll, 53, 2), now);
  EXPECT_EQ(table.findSession(SocketAddress::ipv6(ll, 53, 2).key()), scoped);
  EXPECT_EQ(table.findSession(SocketAddress::ipv6(ll, 53, 3).key()), nullptr);
}

TEST_F(SessionTableTest, OnlyStrictlyMoreThanTimeoutIsIdle) {
  insert(ipv4("10.0.0.1", 1), now - 60s);        // exactly the timeout: stays
  insert(ipv4("10.0.0.2", 1), now - 60s - 1ns);  // just over: goes
  insert(ipv4("10.0.0.3", 1), now - 59s);        // under: stays
  session* touched = insert(ipv4("10.0.0.4", 1), now - 70s);
  // Its last activity now lies 1s after the sweep's time, so the idle time comes out as -1s; that
  // must count as fresh and not wrap to a huge value.
  table.touchSession(*touched, now + 1s);  // touched after the sweep read its clock
  EXPECT_EQ(sweep(now), 1U);
  EXPECT_EQ(table.findSession(ipv4("10.0.0.2", 1).key()), nullptr);
  for (const char* kept : {"10.0.0.1", "10.0.0.3", "10.0.0.4"}) {
    session* s = table.findSession(ipv4(kept, 1).key());
    ASSERT_NE(s, nullptr) << kept;
    EXPECT_FALSE(s->serverConn.isClosed()) << kept;
  }
}

TEST_F(SessionTableTest, SweepRemovesEveryExpiredSessionInOnePass) {
  for (std::uint16_t i = 0; i < 100; ++i) {
    // Odd i are 61s old, over the 60s timeout, and even i are fresh: 50 of the 100 must go. Each
    // has its own port, hence its own key.
    insert(ipv4("10.0.0.1", static_cast<std::uint16_t>(1000 + i)), i % 2 ? now - 61s : now);
  }
  EXPECT_EQ(sweep(now), 50U);
  EXPECT_EQ(table.size(), 50U);
  EXPECT_EQ(sweep(now), 0U);
}

TEST_F(SessionTableTest, RemovalLeavesANewerSessionOfTheSameClient) {
  const SocketAddress client = ipv4("10.0.0.1", 7);
  session* old = insert(client, now - 61s);
  sweep(now);                            // the sweeper ends it ...
  session* newer = insert(client, now);  // ... the client comes back ...
  // The key now leads to newer, so a lookup by key alone would end the wrong session; the session
  // passed in must match too. Reading *old is valid because removed still owns it.
  EXPECT_EQ(table.removeSession(client.key(), *old, relay::SessionEnd::receiveFailure),
            nullptr);  // ... the old one is gone
  EXPECT_EQ(table.findSession(client.key()), newer);
  EXPECT_FALSE(newer->serverConn.isClosed());
  auto gone = table.removeSession(client.key(), *newer, relay::SessionEnd::receiveFailure);
  ASSERT_EQ(gone.get(), newer);
  EXPECT_EQ(table.findSession(client.key()), nullptr);
}

TEST(SourceCountsTest, SourcesAreIpv4AddressesAndIpv6Prefixes) {
  relay::SourceCounts counts;
  // The port differs between calls but is no part of the source; 2 is the limit passed with each
  // attempt.
  auto add = [&](const SocketAddress& a) { return counts.tryAdd(a.key(), 2); };
  EXPECT_TRUE(add(ipv4("10.0.0.1", 1)));
  EXPECT_TRUE(add(ipv4("10.0.0.1", 2)));
  EXPECT_FALSE(add(ipv4("10.0.0.1", 3))) << "a third session of a source with a limit of two";
  EXPECT_TRUE(add(ipv6("::ffff:10.0.0.2", 1))) << "another IPv4 source";
  EXPECT_TRUE(add(ipv6("2001:db8:0:1::a", 1)));
  EXPECT_TRUE(add(ipv6("2001:db8:0:1::b", 1)));
  EXPECT_FALSE(add(ipv6("2001:db8:0:1::c", 1))) << "the same /64";
  EXPECT_TRUE(add(ipv6("2001:db8:0:2::a", 1)));
  // Still 2: the refused third attempt left no count behind.
  EXPECT_EQ(counts.count(ipv4("10.0.0.1", 9).key()), 2U);
  counts.remove(ipv4("10.0.0.1", 2).key());
  EXPECT_EQ(counts.count(ipv4("10.0.0.1", 9).key()), 1U);
  EXPECT_TRUE(add(ipv4("10.0.0.1", 3)));
}

TEST_F(SessionTableTest, RemovalsGiveTheirSourcesCountBack) {
  const SocketAddress a = ipv4("10.0.0.1", 1);
  const SocketAddress b = ipv4("10.0.0.1", 2);
  // The count is taken here and not by insertSession: two reservations and two inserts give 2
  // below, not 4.
  ASSERT_TRUE(table.reserveSource(a.key(), 5));
  session* sa = insert(a, now - 61s);
  ASSERT_TRUE(table.reserveSource(b.key(), 5));
  session* sb = insert(b, now);
  EXPECT_EQ(sources.count(a.key()), 2U);
  sweep(now);  // a is idle
  EXPECT_EQ(sources.count(a.key()), 1U);
  // The returned owner is dropped at once, so sb must not be used after this line.
  table.removeSession(b.key(), *sb, relay::SessionEnd::receiveFailure);
  EXPECT_EQ(sources.count(a.key()), 0U);
  (void)sa;
}

}  // namespace
