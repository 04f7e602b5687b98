// A session's reader on loopback: relaying replies, and the two ways its session ends.
#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

#include "platform/event_loop.hpp"
#include "relay/server_to_client.hpp"
#include "relay/session_table.hpp"
#include "support/peers.hpp"

namespace {

using namespace std::chrono_literals;
using platform::UdpSocket;
using testsupport::ipv4;

// Runs one session's reader on loopback sockets and checks what reaches the client and how the
// session ends. The constructor dials the server, stores the session in the table under the
// client's address and hands it to a reader loop. Tests then send from the server socket to the
// session's own port and read the relayed datagram at the client. The session is shared by test,
// table and reader, so its reference count shows when the reader has let go.
class ReaderTest : public ::testing::Test {
 protected:
  static constexpr auto kTimeout = 300ms;

  ReaderTest() : table(kTimeout), readers(1) {
    platform::Error err;
    relayConn = UdpSocket::bindTo(ipv4("127.0.0.1", 0), err);
    client = UdpSocket::bindTo(ipv4("127.0.0.1", 0), err);
    server = UdpSocket::bindTo(ipv4("127.0.0.1", 0), err);
    auto conn = UdpSocket::dial(server.localAddress(), err);
    EXPECT_FALSE(err);
    sess = std::make_shared<relay::session>(client.localAddress(), std::move(conn),
                                            platform::BootClock::now());
    key = client.localAddress().text();
    table.insertSession(key, sess);
    relay::handleServerToClient(readers.next(), relayConn, sess, table, key, kTimeout);
  }

  // The reply as the client got it, or nullopt.
  std::optional<std::string> replyToClient(int waitMs = 1000) {
    // Polls only once the last batch is used up: three replies received together are handed out by
    // three calls, in arrival order.
    if (received.size() == next) {
      pollfd p{client.fd(), POLLIN, 0};
      if (::poll(&p, 1, waitMs) != 1) {
        return std::nullopt;
      }
      received.clear();
      next = 0;
      EXPECT_FALSE(client.receiveBatch(received).err);
    }
    const std::size_t i = next++;
    EXPECT_EQ(received.address(i).text(), relayConn.localAddress().text())
        << "replies come from the relay port";
    return std::string(reinterpret_cast<const char*>(received.data(i)), received.length(i));
  }

  void serverSends(const std::string& payload) {
    ASSERT_FALSE(server
                     .sendTo(reinterpret_cast<const std::byte*>(payload.data()), payload.size(),
                             sess->serverConn.localAddress())
                     .err);
  }

  // Waits until only this test holds the session: its reader has ended.
  bool readerEnded() {
    // The count aimed at is one for sess, plus one while the table still has the key. Gives up
    // after 300 rounds of 10 ms, about 3 s.
    for (int i = 0; i < 300 && sess.use_count() > 1 + (table.findSession(key) ? 1 : 0); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return sess.use_count() == 1 + (table.findSession(key) ? 1 : 0);
  }

  relay::SessionTable table;
  UdpSocket relayConn, client, server;
  std::shared_ptr<relay::session> sess;
  std::string key;
  platform::DatagramBatch received{8, 2048};  // replies the client got, not yet looked at
  std::size_t next = 0;
  platform::EventLoopGroup readers;  // last: its threads stop before the rest goes
};

TEST_F(ReaderTest, RelaysRepliesInOrderEmptyOnesIncluded) {
  for (const std::string payload : {"one", "", "three"}) {
    serverSends(payload);
  }
  EXPECT_EQ(replyToClient(), "one");
  // An empty datagram gives an empty string, a missing one nullopt, so a dropped empty reply fails
  // here.
  EXPECT_EQ(replyToClient(), "");
  EXPECT_EQ(replyToClient(), "three");
}

TEST_F(ReaderTest, RepliesPushTheDeadlineBack) {
  // Six waits of 150 ms make 900 ms, three times the timeout, yet no single gap reaches 300 ms.
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(kTimeout / 2);
    serverSends("keepalive");
    ASSERT_EQ(replyToClient(), "keepalive") << i;
  }
  EXPECT_NE(table.findSession(key), nullptr);
}

TEST_F(ReaderTest, UpstreamSilenceRemovesAndClosesTheSession) {
  std::this_thread::sleep_for(kTimeout);
  ASSERT_TRUE(readerEnded());
  EXPECT_EQ(table.findSession(key), nullptr);
  // The test's own reference keeps the session readable after the table dropped it.
  EXPECT_TRUE(sess->serverConn.isClosed());
}

TEST_F(ReaderTest, SweeperCloseEndsTheReaderAtOnce) {
  // A clock one hour ahead makes the new session count as idle without waiting.
  table.removeIdleSessions(platform::BootClock::now() + 1h);
  ASSERT_TRUE(readerEnded()) << "the close did not wake the reader";
  EXPECT_TRUE(sess->serverConn.isClosed());
  EXPECT_EQ(table.size(), 0U);
}

}  // namespace
