// The socket layer on loopback: empty datagrams, ICMP reports, batches, the listening group.
#include "platform/udp_socket.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "support/peers.hpp"
#include "support/syscall_faults.hpp"

namespace {

using namespace std::chrono_literals;
using platform::Error;
using platform::UdpSocket;
using testsupport::ipv4;

struct ConnectedPair {
  ConnectedPair() {
    Error err;
    server = UdpSocket::bindTo(ipv4("127.0.0.1", 0), err);
    EXPECT_FALSE(err);
    conn = std::make_unique<UdpSocket>(UdpSocket::dial(server.localAddress(), err));
    EXPECT_FALSE(err);
  }
  UdpSocket server;
  std::unique_ptr<UdpSocket> conn;
};

// One datagram waiting on a connected socket, or wouldBlock; its bytes in batch slot 0.
UdpSocket::BatchResult tryReceiveOne(UdpSocket& s, platform::DatagramBatch& batch) {
  batch.clear();
  return s.tryReceiveBatch(batch, 1);
}

bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

TEST(UdpSocketTest, EmptyDatagramIsADatagram) {
  ConnectedPair p;
  ASSERT_FALSE(p.conn->send(nullptr, 0).err);
  platform::DatagramBatch batch(4, 16);
  auto r = p.server.receiveBatch(batch);
  ASSERT_FALSE(r.err);
  ASSERT_EQ(r.datagrams, 1U);
  EXPECT_EQ(batch.length(0), 0U);
  ASSERT_FALSE(p.server.sendTo(batch.data(0), 0, batch.address(0)).err);
  ASSERT_TRUE(readable(p.conn->fd(), 1000));
  auto back = tryReceiveOne(*p.conn, batch);
  EXPECT_FALSE(back.err);
  EXPECT_FALSE(back.wouldBlock);
  ASSERT_EQ(back.datagrams, 1U);
  EXPECT_EQ(batch.length(0), 0U);
}

TEST(UdpSocketTest, PortUnreachableFailsNeitherReceiveNorSend) {
  ConnectedPair p;
  const platform::SocketAddress gone = p.server.localAddress();
  p.server = UdpSocket();  // nothing listens on that port any more
  const std::byte data[4]{};
  ASSERT_FALSE(p.conn->send(data, sizeof data).err);
  // The ICMP report is pending now; a receive must not fail on it.
  std::this_thread::sleep_for(50ms);
  platform::DatagramBatch batch(1, 16);
  auto r = tryReceiveOne(*p.conn, batch);
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_TRUE(r.wouldBlock);
  // A pending report on the send path is absorbed too, and the datagram still leaves.
  ASSERT_FALSE(p.conn->send(data, sizeof data).err);
  std::this_thread::sleep_for(50ms);
  Error err;
  UdpSocket back = UdpSocket::bindTo(gone, err);
  ASSERT_FALSE(err);
  auto sent = p.conn->send(data, sizeof data);
  EXPECT_FALSE(sent.err) << sent.err.text();
  ASSERT_TRUE(readable(back.fd(), 1000)) << "the datagram after the report was lost";
}

TEST(UdpSocketTest, BatchSendReportsEachFailedDatagramAndSendsTheRest) {
  Error err;
  UdpSocket sender = UdpSocket::bindTo(ipv4("127.0.0.1", 0), err);
  UdpSocket receiver = UdpSocket::bindTo(ipv4("127.0.0.1", 0), err);
  platform::DatagramBatch batch(3, 16);
  // Slots get their lengths from a receive: fill three from the receiver's side.
  for (int i = 0; i < 3; ++i) {
    const std::byte one[1]{std::byte(i)};
    ASSERT_FALSE(sender.sendTo(one, 1, receiver.localAddress()).err);
  }
  ASSERT_TRUE(readable(receiver.fd(), 1000));
  while (batch.size() < 3) {
    ASSERT_FALSE(receiver.receiveBatch(batch).err);
  }
  for (std::size_t i = 0; i < 3; ++i) {
    batch.address(i) = receiver.localAddress();
  }
  batch.address(1) = ipv4("0.0.0.0", 0);  // port 0: the system refuses to send there
  std::vector<std::size_t> failed;
  sender.sendEach(batch, [&](std::size_t slot, const Error& e) {
    failed.push_back(slot);
    EXPECT_NE(e.text().find("sendto: "), std::string::npos) << e.text();
  });
  EXPECT_EQ(failed, std::vector<std::size_t>{1});
  platform::DatagramBatch got(4, 16);
  while (got.size() < 2 && readable(receiver.fd(), 1000)) {
    ASSERT_FALSE(receiver.receiveBatch(got).err);
  }
  ASSERT_EQ(got.size(), 2U);
  EXPECT_EQ(*got.data(0), std::byte(0));
  EXPECT_EQ(*got.data(1), std::byte(2));
}

}  // namespace

namespace {

TEST(UdpSocketTest, ConnectedIpv4SocketMayBroadcast) {
  Error err;
  UdpSocket listener = UdpSocket::bindTo(ipv4("0.0.0.0", 0), err);
  ASSERT_FALSE(err);
  // The broadcast address of the loopback network.
  UdpSocket conn = UdpSocket::dial(ipv4("127.255.255.255", listener.localAddress().port()), err);
  ASSERT_FALSE(err);
  const std::byte data[3]{};
  auto r = conn.send(data, sizeof data);
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_TRUE(readable(listener.fd(), 1000));
}

}  // namespace

namespace {

// Waits until one of the sockets is readable; its index, or -1.
int whichReadable(const std::vector<UdpSocket>& sockets, int ms) {
  std::vector<pollfd> p;
  for (const auto& s : sockets) {
    p.push_back({s.fd(), POLLIN, 0});
  }
  if (::poll(p.data(), p.size(), ms) <= 0) {
    return -1;
  }
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i].revents & POLLIN) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

TEST(ListeningGroupTest, OneClientMeetsOneSocketWhicheverAddressItAsks) {
  // A free port, then the group on it.
  Error err;
  const std::uint16_t port = UdpSocket::bindTo(ipv4("0.0.0.0", 0), err).localAddress().port();
  std::vector<UdpSocket> group = UdpSocket::listenAll(port, 2, err);
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(group.size(), 2U);
  UdpSocket client = UdpSocket::bindTo(ipv4("127.0.0.1", 0), err);
  const std::byte data[1]{};
  // Both are addresses of this host: 127.0.0.0/8 is the loopback's.
  for (const char* asked : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
    ASSERT_FALSE(client.sendTo(data, 1, ipv4(asked, port)).err);
  }
  ASSERT_GE(whichReadable(group, 1000), 0);
  std::this_thread::sleep_for(50ms);  // all three are in by now
  platform::DatagramBatch got[2] = {platform::DatagramBatch(8, 16), platform::DatagramBatch(8, 16)};
  for (std::size_t i = 0; i < 2; ++i) {
    group[i].receiveBatch(got[i]);
  }
  const std::size_t first = got[0].size() > 0 ? 0 : 1;
  EXPECT_EQ(got[1 - first].size(), 0U) << "the client's datagrams reached two sockets";
  platform::DatagramBatch& batch = got[first];
  ASSERT_EQ(batch.size(), 3U);

  // Each datagram says where it was sent; a reply from there comes from that address.
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(batch.local(i).known);
    const std::string asked = platform::SocketAddress::ipv6(batch.local(i).ip, port).text();
    EXPECT_EQ(asked, "127.0.0." + std::to_string(i + 1) + ":" + std::to_string(port));
    ASSERT_FALSE(group[first].sendTo(data, 1, batch.address(i), batch.local(i)).err);
    platform::DatagramBatch reply(1, 16);
    ASSERT_TRUE(readable(client.fd(), 1000));
    ASSERT_FALSE(client.receiveBatch(reply).err);
    EXPECT_EQ(reply.address(0).text(), asked) << "the reply came from another address";
  }
}

TEST(ListeningGroupTest, ClientsSpreadOverTheGroupAsTheSteeringIndexSays) {
  Error err;
  const std::uint16_t port = UdpSocket::bindTo(ipv4("0.0.0.0", 0), err).localAddress().port();
  std::vector<UdpSocket> group = UdpSocket::listenAll(port, 2, err);
  ASSERT_EQ(group.size(), 2U);
  for (const bool v6 : {false, true}) {
    std::vector<UdpSocket> clients;
    const std::byte data[1]{};
    for (int i = 0; i < 32; ++i) {
      clients.push_back(
          UdpSocket::bindTo(v6 ? testsupport::ipv6("::1", 0) : ipv4("127.0.0.1", 0), err));
      ASSERT_FALSE(
          clients.back()
              .sendTo(data, 1, v6 ? testsupport::ipv6("::1", port) : ipv4("127.0.0.1", port))
              .err);
    }
    std::this_thread::sleep_for(50ms);
    for (unsigned index = 0; index < group.size(); ++index) {
      platform::DatagramBatch got(64, 16);
      group[index].receiveBatch(got);
      EXPECT_GT(got.size(), 0U) << (v6 ? "IPv6" : "IPv4") << ": every client went to one socket";
      // Sessions handed over from an earlier run go to the worker that the kernel will
      // send their clients to: its choice, computed the same way in user space.
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(UdpSocket::steeringIndex(got.address(i), 2), index) << got.address(i).text();
      }
    }
  }
}

// A send that fails with an error of the ICMP kind goes once more: the failure took a
// report, and the datagram did not leave. The local stack's own refusal (a datagram too
// large for its family, a prohibiting route) fails the second send the same way: one
// failure, and no report taken, so the session is not stored again for it.
struct RefusedSend {
  const char* name;
  std::size_t size;
  std::vector<int> failures;  // injected, one per send call
  int failedWith;             // as given by a batch that failed before
  int expectedError;          // 0: it went
  bool reportTaken;
};

void PrintTo(const RefusedSend& c, std::ostream* os) { *os << c.name; }

class RefusedSendTest : public ::testing::TestWithParam<RefusedSend> {
 protected:
  void TearDown() override { testsupport::clearFailures(); }
};

TEST_P(RefusedSendTest, ReportsAreTakenOnceAndLocalRefusalsAreOneFailure) {
  const RefusedSend& c = GetParam();
  ConnectedPair p;
  for (int errnum : c.failures) {
    testsupport::injectFailure(testsupport::Call::sendmmsg, errnum, p.conn->fd());
  }
  std::vector<std::byte> payload(c.size, std::byte{7});
  const iovec datagram{payload.data(), payload.size()};
  Error err;
  const std::size_t sent = p.conn->sendMany(&datagram, 1, err, c.failedWith);
  EXPECT_EQ(sent, c.expectedError == 0 ? 1U : 0U);
  EXPECT_EQ(err.code(), c.expectedError) << err.text();
  EXPECT_EQ(p.conn->takeErrorReport(), c.reportTaken);
  EXPECT_EQ(readable(p.server.fd(), c.expectedError == 0 ? 1000 : 50), c.expectedError == 0);
  testsupport::clearFailures();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedSendTest,
    ::testing::Values(
        RefusedSend{"ReportTakenThenSent", 10, {ECONNREFUSED}, 0, 0, true},
        RefusedSend{"ReportOfABatchThenSent", 10, {}, EHOSTUNREACH, 0, true},
        RefusedSend{"TooLargeForIpv4", 65508, {}, 0, EMSGSIZE, false},
        RefusedSend{"TooLargeAfterABatch", 65508, {}, EMSGSIZE, EMSGSIZE, false},
        RefusedSend{"ProhibitedTwice", 10, {EACCES, EACCES}, 0, EACCES, false},
        RefusedSend{"ProhibitedAfterABatch", 10, {EACCES}, EACCES, EACCES, false},
        RefusedSend{"ReportThenAnotherFailure", 10, {EHOSTUNREACH, EPERM}, 0, EPERM, true},
        RefusedSend{"NotAReport", 10, {EPERM}, 0, EPERM, false}),
    [](const auto& tested) { return std::string(tested.param.name); });

}  // namespace
