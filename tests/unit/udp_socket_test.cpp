// The socket layer on loopback: empty datagrams, ICMP reports, batches, the listening group.
#include "platform/udp_socket.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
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
  std::vector<UdpSocket> group = testsupport::listenOnAFreePort(2, err);
  ASSERT_FALSE(group.empty()) << err.text();
  const std::uint16_t port = group.front().localAddress().port();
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
  std::vector<UdpSocket> group = testsupport::listenOnAFreePort(2, err);
  ASSERT_FALSE(group.empty()) << err.text();
  const std::uint16_t port = group.front().localAddress().port();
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
    ::testing::Values(RefusedSend{"ReportTakenThenSent", 10, {ECONNREFUSED}, 0, 0, true},
                      RefusedSend{"ReportOfABatchThenSent", 10, {}, EHOSTUNREACH, 0, true},
                      RefusedSend{"TooLargeForIpv4", 65508, {}, 0, EMSGSIZE, false},
                      RefusedSend{"TooLargeAfterABatch", 65508, {}, EMSGSIZE, EMSGSIZE, false},
                      RefusedSend{"ProhibitedTwice", 10, {EACCES, EACCES}, 0, EACCES, false},
                      RefusedSend{"ProhibitedAfterABatch", 10, {EACCES}, EACCES, EACCES, false},
                      RefusedSend{
                          "ReportThenAnotherFailure", 10, {EHOSTUNREACH, EPERM}, 0, EPERM, true},
                      RefusedSend{"NotAReport", 10, {EPERM}, 0, EPERM, false}),
    [](const auto& tested) { return std::string(tested.param.name); });

}  // namespace

namespace {

// A dual-stack socket bound to local with SO_REUSEPORT, as a socket unit with ReusePort=
// binds it, or as another program of this user may; -1 on failure, with errno.
int reusePortSocket(const platform::SocketAddress& local) {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  const int off = 0;
  if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
      ::bind(fd, local.data(), local.size()) != 0) {
    const int bindError = errno;
    ::close(fd);
    errno = bindError;
    return -1;
  }
  return fd;
}

// Receives from the sockets until expected datagrams came or none comes for a second;
// onEach(index of the socket, batch, slot) for each.
template <typename OnEach>
void receiveAll(std::vector<UdpSocket>& sockets, std::size_t expected, OnEach&& onEach) {
  platform::DatagramBatch batch(64, 64);
  for (std::size_t got = 0; got < expected;) {
    const int index = whichReadable(sockets, 1000);
    if (index < 0) {
      return;
    }
    batch.clear();
    ASSERT_FALSE(sockets[static_cast<std::size_t>(index)].receiveBatch(batch).err);
    for (std::size_t i = 0; i < batch.size(); ++i, ++got) {
      onEach(static_cast<unsigned>(index), batch, i);
    }
  }
}

struct ListeningGroup {
  const char* name;
  unsigned own;     // listenAll's sockets, or
  unsigned passed;  // sockets that the service manager bound and passed
};

void PrintTo(const ListeningGroup& c, std::ostream* os) { *os << c.name; }

class JoinedGroupTest : public ::testing::TestWithParam<ListeningGroup> {};

// Another program of the same user may join a SO_REUSEPORT group at any time: the
// steering program keeps every client on the relay's own sockets all the same.
TEST_P(JoinedGroupTest, ASocketThatJoinsLaterGetsNoDatagram) {
  const ListeningGroup& c = GetParam();
  Error err;
  std::vector<UdpSocket> group;
  std::uint16_t port = 0;
  if (c.own > 0) {
    group = testsupport::listenOnAFreePort(c.own, err);
    ASSERT_FALSE(err) << err.text();
    port = group.front().localAddress().port();
  } else {
    // A port found free can be taken by another test's socket before the group binds
    // it: a few ports are tried.
    std::vector<int> fds;
    for (int attempt = 0; attempt < 20 && fds.size() < c.passed; ++attempt) {
      for (int fd : fds) {
        ::close(fd);
      }
      fds.clear();
      port = UdpSocket::bindTo(ipv4("0.0.0.0", 0), err).localAddress().port();
      for (unsigned i = 0; i < c.passed; ++i) {
        const int fd = reusePortSocket(testsupport::ipv6("::", port));
        if (fd < 0) {
          break;
        }
        fds.push_back(fd);
      }
    }
    ASSERT_EQ(fds.size(), c.passed) << std::strerror(errno);
    group = UdpSocket::adoptListening(fds, err);
  }
  ASSERT_FALSE(err) << err.text();
  const int joiner = reusePortSocket(testsupport::ipv6("::", port));
  if (c.own == 1) {
    // One socket binds alone: nothing can share its port.
    const int joinError = joiner < 0 ? errno : 0;
    if (joiner >= 0) {
      ::close(joiner);
    }
    EXPECT_EQ(joinError, EADDRINUSE);
    return;
  }
  ASSERT_GE(joiner, 0) << std::strerror(errno);
  const unsigned joinerIndex = static_cast<unsigned>(group.size());
  group.push_back(UdpSocket::adopt(joiner, AF_INET6));

  constexpr std::size_t kClients = 20;
  std::vector<UdpSocket> clients;
  const std::byte data[1]{};
  for (std::size_t i = 0; i < kClients; ++i) {
    const bool v6 = i % 2 != 0;
    clients.push_back(
        UdpSocket::bindTo(v6 ? testsupport::ipv6("::1", 0) : ipv4("127.0.0.1", 0), err));
    ASSERT_FALSE(clients.back()
                     .sendTo(data, 1, v6 ? testsupport::ipv6("::1", port) : ipv4("127.0.0.1", port))
                     .err);
  }
  std::size_t atGroup = 0;
  std::size_t atJoiner = 0;
  receiveAll(group, kClients, [&](unsigned index, platform::DatagramBatch&, std::size_t) {
    ++(index == joinerIndex ? atJoiner : atGroup);
  });
  EXPECT_EQ(atJoiner, 0U) << "the socket that joined took clients";
  EXPECT_EQ(atGroup, kClients);
}

INSTANTIATE_TEST_SUITE_P(Groups, JoinedGroupTest,
                         ::testing::Values(ListeningGroup{"OwnSocketAlone", 1, 0},
                                           ListeningGroup{"OwnGroupOfFour", 4, 0},
                                           ListeningGroup{"OnePassedSocket", 0, 1},
                                           ListeningGroup{"TwoPassedSockets", 0, 2}),
                         [](const auto& tested) { return std::string(tested.param.name); });

// An IPv6 extension header: its type, and its length in 8-octet units after the first 8.
struct Extension {
  std::uint8_t type;
  std::uint8_t units;
};

// A UDP datagram from [::1]:sourcePort to [::1]:port behind the given extension headers,
// whole from its IPv6 header on, as a raw socket sends it; trailer: bytes after it that
// the IPv6 payload counts and the UDP length does not.
std::vector<std::uint8_t> ipv6Datagram(std::uint16_t sourcePort, std::uint16_t port,
                                       const std::vector<Extension>& chain, std::size_t trailer) {
  constexpr std::uint8_t kUdp = IPPROTO_UDP;
  std::vector<std::uint8_t> p(40);
  p[0] = 0x60;
  p[6] = chain.empty() ? kUdp : chain.front().type;
  p[7] = 64;
  p[23] = 1;  // ::1, source
  p[39] = 1;  // and destination
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const std::size_t size = 8 * (chain[i].units + 1U);
    std::vector<std::uint8_t> h(size);
    h[0] = i + 1 < chain.size() ? chain[i + 1].type : kUdp;
    h[1] = chain[i].units;
    if (chain[i].type == IPPROTO_ROUTING) {
      h[2] = 253;  // an experimental routing type, with no segments left: passed over
    } else {
      h[2] = 0x1e;  // one experimental option that a receiver skips, filling the header
      h[3] = static_cast<std::uint8_t>(size - 4);
    }
    p.insert(p.end(), h.begin(), h.end());
  }
  const std::uint8_t udp[9] = {static_cast<std::uint8_t>(sourcePort >> 8),
                               static_cast<std::uint8_t>(sourcePort),
                               static_cast<std::uint8_t>(port >> 8),
                               static_cast<std::uint8_t>(port),
                               0,
                               9,
                               0,
                               0,
                               'x'};
  const std::size_t udpAt = p.size();
  p.insert(p.end(), udp, udp + sizeof udp);
  const std::size_t udpEnd = p.size();
  p.resize(p.size() + trailer, 0xee);
  const std::size_t payloadLength = p.size() - 40;
  p[4] = static_cast<std::uint8_t>(payloadLength >> 8);
  p[5] = static_cast<std::uint8_t>(payloadLength);
  // The checksum, which IPv6 requires: over the addresses, length and protocol too.
  std::uint32_t sum = 2 + sizeof udp + kUdp;  // the two ::1 and the pseudo-header
  for (std::size_t i = udpAt; i < udpEnd; i += 2) {
    sum += static_cast<std::uint32_t>(p[i] << 8 | (i + 1 < udpEnd ? p[i + 1] : 0));
  }
  while (sum >> 16) {
    sum = (sum & 0xffff) + (sum >> 16);
  }
  const auto check = static_cast<std::uint16_t>(~sum);
  p[udpAt + 6] = static_cast<std::uint8_t>(check >> 8);
  p[udpAt + 7] = static_cast<std::uint8_t>(check);
  return p;
}

struct ExtensionChain {
  const char* name;
  std::vector<Extension> headers;
  std::size_t trailer;
};

void PrintTo(const ExtensionChain& c, std::ostream* os) { *os << c.name; }

class SteeringPastExtensionsTest : public ::testing::TestWithParam<ExtensionChain> {};

// The group reads the client's port behind whatever extension headers come first, as
// the steering index computes it from the client's address.
TEST_P(SteeringPastExtensionsTest, EachClientMeetsTheSocketThatTheSteeringIndexNames) {
  const int raw = ::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  if (raw < 0) {
    GTEST_SKIP() << "no raw socket: " << std::strerror(errno);
  }
  constexpr unsigned kSockets = 4;
  Error err;
  std::vector<UdpSocket> group = testsupport::listenOnAFreePort(kSockets, err);
  ASSERT_FALSE(group.empty()) << err.text();
  const std::uint16_t port = group.front().localAddress().port();
  ASSERT_EQ(group.size(), kSockets) << err.text();
  constexpr std::size_t kClients = 16;
  constexpr std::size_t kEach = 2;
  const platform::SocketAddress to = testsupport::ipv6("::1", 0);
  for (std::size_t round = 0; round < kEach; ++round) {
    for (std::size_t i = 0; i < kClients; ++i) {
      const auto packet = ipv6Datagram(static_cast<std::uint16_t>(40000 + 7 * i), port,
                                       GetParam().headers, GetParam().trailer);
      ASSERT_EQ(::sendto(raw, packet.data(), packet.size(), 0, to.data(), to.size()),
                static_cast<ssize_t>(packet.size()))
          << std::strerror(errno);
    }
  }
  ::close(raw);
  std::size_t received = 0;
  std::vector<std::string> misplaced;
  receiveAll(group, kClients * kEach,
             [&](unsigned index, platform::DatagramBatch& batch, std::size_t slot) {
               ++received;
               if (UdpSocket::steeringIndex(batch.address(slot), kSockets) != index) {
                 misplaced.push_back(batch.address(slot).text());
               }
             });
  EXPECT_EQ(misplaced, std::vector<std::string>{});
  EXPECT_EQ(received, kClients * kEach) << "the system dropped datagrams";
}

INSTANTIATE_TEST_SUITE_P(
    Chains, SteeringPastExtensionsTest,
    ::testing::Values(
        ExtensionChain{"None", {}, 0},
        ExtensionChain{"DestinationOptions", {{IPPROTO_DSTOPTS, 0}}, 0},
        ExtensionChain{
            "HopByHopAndLongDestinationOptions", {{IPPROTO_HOPOPTS, 0}, {IPPROTO_DSTOPTS, 3}}, 0},
        // The most that the recommended order puts before an upper-layer header.
        ExtensionChain{"FourWithARoutingHeader",
                       {{IPPROTO_HOPOPTS, 1},
                        {IPPROTO_DSTOPTS, 0},
                        {IPPROTO_ROUTING, 0},
                        {IPPROTO_DSTOPTS, 2}},
                       0},
        ExtensionChain{"DestinationOptionsAndBytesPastTheUdpLength", {{IPPROTO_DSTOPTS, 1}}, 6},
        ExtensionChain{"MoreThanTheWalkReads",
                       {{IPPROTO_DSTOPTS, 1},
                        {IPPROTO_DSTOPTS, 0},
                        {IPPROTO_DSTOPTS, 2},
                        {IPPROTO_DSTOPTS, 0},
                        {IPPROTO_DSTOPTS, 1}},
                       0}),
    [](const auto& tested) { return std::string(tested.param.name); });

}  // namespace
