// Both directions of the relay, byte for byte, and one upstream socket per client.
#include <set>

#include "e2e/relay_fixture.hpp"

namespace e2e {
namespace {

class RelayingTest : public RelayTest {};

std::string patterned(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    s[i] = static_cast<char>((i * 31 + seed) & 0xff);
  }
  return s;
}

struct Family {
  const char* name;
  bool ipv6;
};

void PrintTo(const Family& c, std::ostream* os) { *os << c.name; }

class RelayingByFamilyTest : public RelayTest, public ::testing::WithParamInterface<Family> {
 protected:
  Peer client() { return GetParam().ipv6 ? client6() : client4(); }
  const platform::SocketAddress& relayAddress() { return GetParam().ipv6 ? kRelay6 : kRelay4; }
};

TEST_P(RelayingByFamilyTest, PayloadsPassUnchangedBothWays) {
  startRelay(kRelayBinary);
  Peer server = upstream();
  Peer c = client();
  // 65507 is the largest payload that the IPv4 upstream path can carry.
  for (std::size_t size : {0UL, 1UL, 1472UL, 9000UL, 65507UL}) {
    const std::string request = patterned(size, 1);
    const std::string reply = patterned(size, 2);
    c.sendTo(relayAddress(), request);
    Datagram atServer = mustReceive(server);
    EXPECT_EQ(atServer.payload, request) << "size " << size;
    server.sendTo(atServer.from, reply);
    Datagram atClient = mustReceive(c);
    EXPECT_EQ(atClient.payload, reply) << "size " << size;
    EXPECT_EQ(atClient.from.text(), relayAddress().text());
  }
}

TEST_P(RelayingByFamilyTest, DatagramsKeepTheirOrderAndBoundaries) {
  startRelay(kRelayBinary);
  Peer server = upstream();
  EchoServer echo(server);
  Peer c = client();
  for (int i = 0; i < 50; ++i) {
    c.sendTo(relayAddress(), "datagram " + std::to_string(i));
  }
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(mustReceive(c).payload, "datagram " + std::to_string(i));
  }
}

INSTANTIATE_TEST_SUITE_P(Clients, RelayingByFamilyTest,
                         ::testing::Values(Family{"Ipv4", false}, Family{"Ipv6", true}),
                         [](const auto& tested) { return std::string(tested.param.name); });

struct Asked {
  const char* name;
  const char* clientBind;  // the client socket's own address
  const char* asked;       // the relay's address it sends to
};

void PrintTo(const Asked& c, std::ostream* os) { *os << c.name; }

class SecondAddressTest : public RelayTest, public ::testing::WithParamInterface<Asked> {};

// A client with a connected socket (a DNS resolver, QUIC, a VPN) takes replies only from
// the address it asked; with two addresses on the relay's side, each must answer as itself.
TEST_P(SecondAddressTest, ReplyComesFromTheAddressTheClientAsked) {
  ASSERT_EQ(net_.exec(net_.relay(),
                      "sh -c 'ip addr add 10.77.1.3/24 dev vr1 && "
                      "ip addr add fd77:1::3/64 dev vr1 nodad'"),
            0);
  startRelay(kRelayBinary);
  Peer server = upstream();
  EchoServer echo(server);
  const bool v6 = std::string(GetParam().clientBind).find(':') != std::string::npos;
  Peer c(net_.client(), v6 ? ipv6(GetParam().clientBind, 0) : ipv4(GetParam().clientBind, 0));
  const bool askedV6 = std::string(GetParam().asked).find(':') != std::string::npos;
  const platform::SocketAddress asked =
      askedV6 ? ipv6(GetParam().asked, 1000) : ipv4(GetParam().asked, 1000);
  ASSERT_EQ(::connect(c.fd(), asked.data(), asked.size()), 0);
  for (int i = 0; i < 3; ++i) {
    c.sendTo(asked, "query " + std::to_string(i));
    auto d = c.receive();
    ASSERT_TRUE(d) << "the reply came from another address, and the client dropped it";
    EXPECT_EQ(d->payload, "query " + std::to_string(i));
  }
}

INSTANTIATE_TEST_SUITE_P(Addresses, SecondAddressTest,
                         ::testing::Values(Asked{"Ipv4First", "10.77.1.2", "10.77.1.1"},
                                           Asked{"Ipv4Second", "10.77.1.2", "10.77.1.3"},
                                           Asked{"Ipv4MappedFirst", "::", "::ffff:10.77.1.1"},
                                           Asked{"Ipv4MappedSecond", "::", "::ffff:10.77.1.3"},
                                           Asked{"Ipv6First", "fd77:1::2", "fd77:1::1"},
                                           Asked{"Ipv6Second", "fd77:1::2", "fd77:1::3"}),
                         [](const auto& tested) { return std::string(tested.param.name); });

TEST_F(RelayingTest, EachClientAddressGetsItsOwnUpstreamPort) {
  startRelay(kRelayBinary);
  Peer server = upstream();
  Peer a = client4();
  Peer b = client4();  // same host, another port
  Peer c = client6();  // same host over IPv6
  std::set<std::uint16_t> ports;
  for (const Peer* p : {&a, &b, &c}) {
    p->sendTo(p == &c ? kRelay6 : kRelay4, "first");
    ports.insert(mustReceive(server).from.port());
  }
  EXPECT_EQ(ports.size(), 3U);
  // A known client goes on through the same port.
  a.sendTo(kRelay4, "again");
  EXPECT_TRUE(ports.count(mustReceive(server).from.port()));
}

TEST_F(RelayingTest, ManyConcurrentClientsGetOnlyTheirOwnReplies) {
  startRelay(kRelayBinary);
  Peer server = upstream();
  EchoServer echo(server);
  std::vector<Peer> clients;
  for (int i = 0; i < 300; ++i) {
    clients.push_back(i % 2 ? client6() : client4());
  }
  // Groups of 50 in flight at once: a burst of all 300 could overflow the listening
  // socket's receive buffer, which the system sizes.
  constexpr std::size_t kGroup = 50;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t first = 0; first < clients.size(); first += kGroup) {
      for (std::size_t i = first; i < first + kGroup; ++i) {
        clients[i].sendTo(i % 2 ? kRelay6 : kRelay4,
                          "client " + std::to_string(i) + " round " + std::to_string(round));
      }
      for (std::size_t i = first; i < first + kGroup; ++i) {
        EXPECT_EQ(mustReceive(clients[i]).payload,
                  "client " + std::to_string(i) + " round " + std::to_string(round));
      }
    }
  }
  for (const Peer& c : clients) {
    EXPECT_FALSE(c.receive(0ms)) << "a client got a reply that was not its own";
  }
}

TEST_F(RelayingTest, StopAndContinueLosesNothing) {
  startRelay(kRelayBinary);
  Peer server = upstream();
  EchoServer echo(server);
  Peer c = client4();
  c.sendTo(kRelay4, "before");
  EXPECT_EQ(mustReceive(c).payload, "before");
  // Interrupted system calls are retried, never taken for failures.
  for (int i = 0; i < 5; ++i) {
    ::kill(relay_->pid(), SIGSTOP);
    std::this_thread::sleep_for(20ms);
    ::kill(relay_->pid(), SIGCONT);
  }
  c.sendTo(kRelay4, "after");
  EXPECT_EQ(mustReceive(c).payload, "after");
  EXPECT_TRUE(relay_->running());
}

}  // namespace
}  // namespace e2e
