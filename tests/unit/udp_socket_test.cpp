// The socket layer on loopback: empty datagrams, ICMP reports, close across threads.
#include "platform/udp_socket.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "support/peers.hpp"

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

bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

TEST(UdpSocketTest, EmptyDatagramIsADatagram) {
  ConnectedPair p;
  ASSERT_FALSE(p.conn->send(nullptr, 0).err);
  std::byte buf[16];
  platform::SocketAddress from;
  auto r = p.server.receiveFrom(buf, sizeof buf, from);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.bytes, 0U);
  ASSERT_FALSE(p.server.sendTo(buf, 0, from).err);
  ASSERT_TRUE(readable(p.conn->fd(), 1000));
  auto back = p.conn->tryReceive(buf, sizeof buf);
  EXPECT_FALSE(back.err);
  EXPECT_FALSE(back.wouldBlock);
  EXPECT_EQ(back.bytes, 0U);
}

TEST(UdpSocketTest, PortUnreachableFailsNeitherReceiveNorSend) {
  ConnectedPair p;
  const platform::SocketAddress gone = p.server.localAddress();
  p.server = UdpSocket();  // nothing listens on that port any more
  const std::byte data[4]{};
  ASSERT_FALSE(p.conn->send(data, sizeof data).err);
  // The ICMP report is pending now; a receive must not fail on it.
  std::this_thread::sleep_for(50ms);
  auto r = p.conn->tryReceive(nullptr, 0);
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

TEST(UdpSocketTest, CloseFromAnotherThreadWakesAPoller) {
  ConnectedPair p;
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    p.conn->close();
  });
  EXPECT_TRUE(readable(p.conn->fd(), 5000)) << "close did not wake the poller";
  closer.join();
  std::byte buf[8];
  auto r = p.conn->tryReceive(buf, sizeof buf);
  EXPECT_EQ(r.err.text().substr(r.err.text().rfind(": ") + 2), platform::kClosedCause);
  EXPECT_TRUE(p.conn->send(buf, 1).err);
}

TEST(UdpSocketTest, ClosedDescriptorIsNotReusedWhileTheSocketIsHeld) {
  ConnectedPair p;
  const int fd = p.conn->fd();
  p.conn->close();
  Error err;
  UdpSocket other = UdpSocket::dial(ipv4("127.0.0.1", 9), err);
  EXPECT_NE(other.fd(), fd);
  p.conn.reset();  // the last holder lets go: now the number is free
  UdpSocket another = UdpSocket::dial(ipv4("127.0.0.1", 9), err);
  EXPECT_EQ(another.fd(), fd);
}

}  // namespace
