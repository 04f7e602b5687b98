// The session table's operations, with the clock moved by hand.
#include "relay/session_table.hpp"

#include <gtest/gtest.h>

#include "support/peers.hpp"

namespace {

using namespace std::chrono_literals;
using platform::TimePoint;
using relay::session;
using relay::SessionTable;

TimePoint fakeNow;
TimePoint fakeClock() { return fakeNow; }

class SessionTableTest : public ::testing::Test {
 protected:
  SessionTableTest() : table(60s, &fakeClock) { fakeNow = TimePoint(1000s); }

  // A session with a real connected socket, so that closes can be seen.
  std::shared_ptr<session> makeSession(TimePoint lastActive) {
    platform::Error err;
    auto conn = platform::UdpSocket::dial(testsupport::ipv4("127.0.0.1", 9), err);
    EXPECT_FALSE(err) << err.text();
    return std::make_shared<session>(testsupport::ipv4("127.0.0.1", 5000), std::move(conn),
                                     lastActive);
  }

  SessionTable table;
};

TEST_F(SessionTableTest, FindsWhatWasInserted) {
  auto s = makeSession(fakeNow);
  table.insertSession("127.0.0.1:5000", s);
  EXPECT_EQ(table.findSession("127.0.0.1:5000"), s);
  EXPECT_EQ(table.findSession("127.0.0.1:5001"), nullptr);
}

TEST_F(SessionTableTest, TouchStoresTheTimeReadUnderTheLock) {
  auto s = makeSession(fakeNow);
  table.insertSession("k", s);
  fakeNow += 5s;
  table.touchSession(*s);
  EXPECT_EQ(s->lastActive, fakeNow);
}

TEST_F(SessionTableTest, OnlyStrictlyMoreThanTimeoutIsIdle) {
  const TimePoint now = fakeNow;
  auto exactly = makeSession(now - 60s);
  auto over = makeSession(now - 60s - 1ns);
  auto under = makeSession(now - 59s);
  auto future = makeSession(now + 1s);  // touched after the sweep read its clock
  table.insertSession("exactly", exactly);
  table.insertSession("over", over);
  table.insertSession("under", under);
  table.insertSession("future", future);

  EXPECT_EQ(table.removeIdleSessions(now), 1U);
  EXPECT_EQ(table.findSession("over"), nullptr);
  EXPECT_TRUE(over->serverConn.isClosed()) << "a removed session's socket is closed";
  for (const auto* key : {"exactly", "under", "future"}) {
    ASSERT_NE(table.findSession(key), nullptr) << key;
    EXPECT_FALSE(table.findSession(key)->serverConn.isClosed()) << key;
  }
}

TEST_F(SessionTableTest, SweepRemovesEveryExpiredSessionInOnePass) {
  std::vector<std::shared_ptr<session>> sessions;
  for (int i = 0; i < 100; ++i) {
    sessions.push_back(makeSession(i % 2 ? fakeNow - 61s : fakeNow));
    table.insertSession("k" + std::to_string(i), sessions.back());
  }
  EXPECT_EQ(table.removeIdleSessions(fakeNow), 50U);
  EXPECT_EQ(table.size(), 50U);
  EXPECT_EQ(table.removeIdleSessions(fakeNow), 0U);
}

TEST_F(SessionTableTest, RemovalLeavesANewerSessionOfTheSameClient) {
  auto old = makeSession(fakeNow - 61s);
  table.insertSession("client", old);
  table.removeIdleSessions(fakeNow);  // the sweeper ends it ...
  auto newer = makeSession(fakeNow);
  table.insertSession("client", newer);  // ... the client comes back ...
  table.removeSession("client", old);    // ... and only then the old reader removes
  EXPECT_EQ(table.findSession("client"), newer);
  EXPECT_FALSE(newer->serverConn.isClosed());
  table.removeSession("client", newer);
  EXPECT_EQ(table.findSession("client"), nullptr);
  EXPECT_TRUE(newer->serverConn.isClosed());
}

TEST_F(SessionTableTest, TouchOfARemovedSessionChangesNothingInTheTable) {
  auto s = makeSession(fakeNow);
  table.insertSession("k", s);
  table.removeSession("k", s);
  table.touchSession(*s);
  EXPECT_EQ(table.size(), 0U);
}

}  // namespace
