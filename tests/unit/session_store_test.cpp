// The session store: its queue of sockets and table of owners, and the names under
// which an earlier version stored sessions' sockets one by one.
#include "relay/session_store.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/descriptor_queue.hpp"
#include "relay/metrics.hpp"
#include "relay/session.hpp"
#include "support/fake_manager.hpp"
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

// The store's queue and table, against a stand-in for the service manager that keeps
// what it is given as systemd does: by name, removed by name, barriers answered.
namespace store {

using namespace std::chrono_literals;

using relay::SessionStore;

using testsupport::FakeManager;

const platform::SocketAddress kUpstream = testsupport::ipv4("127.0.0.1", 9);

// localPort: its socket's port, bound before it connects (null if that one is taken);
// 0: the one the system gives.
std::unique_ptr<relay::session> openSession(std::uint16_t clientPort, std::uint16_t localPort = 0) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (localPort != 0) {
    const platform::SocketAddress at = testsupport::ipv4("127.0.0.1", localPort);
    if (::bind(fd, at.data(), at.size()) != 0) {
      ::close(fd);
      return nullptr;
    }
  }
  EXPECT_EQ(::connect(fd, kUpstream.data(), kUpstream.size()), 0);
  platform::LocalAddress local;
  local.known = true;
  local.interface = clientPort % 3;
  return std::make_unique<relay::session>(testsupport::ipv4("192.0.2.7", clientPort), local,
                                          platform::UdpSocket::adopt(fd, AF_INET),
                                          platform::TimePoint{}, nullptr);
}

std::vector<int> portsOf(const std::vector<std::vector<int>>& messages, bool close = true) {
  std::vector<int> ports;
  for (const auto& m : messages) {
    for (int fd : m) {
      ports.push_back(platform::UdpSocket::inspect(fd).local.port());
      if (close) {
        ::close(fd);
      }
    }
  }
  std::sort(ports.begin(), ports.end());
  return ports;
}

TEST(DescriptorQueueTest, PeekedMessagesStayAndTheirSocketsOutliveTheSender) {
  int errnum = 0;
  auto queue = platform::DescriptorQueue::create(errnum);
  ASSERT_EQ(errnum, 0);
  std::vector<int> sent;
  for (int i = 0; i < 300; ++i) {
    auto s = openSession(static_cast<std::uint16_t>(1000 + i));
    sent.push_back(platform::UdpSocket::inspect(s->serverConn.fd()).local.port());
    const int fd = s->serverConn.fd();
    ASSERT_EQ(queue.send(std::span(&fd, 1)), 0) << i;  // beyond net.unix.max_dgram_qlen
  }                                                    // every socket closed here by the sender
  std::sort(sent.begin(), sent.end());
  auto receiver = platform::DescriptorQueue::adoptReceiver(::dup(queue.receiver()));
  queue = platform::DescriptorQueue();  // the sending end gone
  pollfd p{receiver.receiver(), 0, 0};
  ASSERT_EQ(::poll(&p, 1, 0), 0) << "the manager drops a descriptor showing HUP or ERR";
  for (int round = 0; round < 2; ++round) {
    std::vector<std::vector<int>> messages;
    ASSERT_EQ(receiver.peekAll(messages), 0);
    EXPECT_EQ(messages.size(), 300U);
    EXPECT_EQ(portsOf(messages), sent) << "round " << round;
  }
  EXPECT_EQ(receiver.dropFirst(), 0);
  std::vector<std::vector<int>> rest;
  ASSERT_EQ(receiver.peekAll(rest), 0);
  EXPECT_EQ(rest.size(), 299U);
  portsOf(rest);
}

TEST(SessionStoreTest, RecordsTornOrOfAnotherPortAreRefused) {
  std::vector<unsigned char> table(SessionStore::kTableSize);
  const SessionStore::Owner owner{testsupport::ipv6("2001:db8::7", 5353), local("::1", 0, true)};
  SessionStore::writeRecord(table.data(), 4242, &owner);
  auto back = SessionStore::readRecord(table.data(), 4242);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->client.text(), owner.client.text());
  EXPECT_TRUE(back->local.known);
  for (std::size_t offset : {0UL, 8UL, 20UL, 37UL, 40UL, 63UL}) {
    auto torn = table;
    torn[4242 * 64 + offset] ^= 0x40;
    EXPECT_FALSE(SessionStore::readRecord(torn.data(), 4242)) << "byte " << offset;
  }
  auto moved = table;  // a whole record, at another port's place
  std::memcpy(&moved[4243 * 64], &moved[4242 * 64], 64);
  EXPECT_FALSE(SessionStore::readRecord(moved.data(), 4243));
  SessionStore::writeRecord(table.data(), 4242, nullptr);
  EXPECT_FALSE(SessionStore::readRecord(table.data(), 4242));
}

TEST(SessionStoreTest, ARefusedMessageGoesAgainAfterAPause) {
  FakeManager fake;
  platform::ServiceManager manager;
  // Fill the manager's queue (net.unix.max_dgram_qlen) until it refuses.
  const int filler = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, fake.path().c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int queued = 0;
  while (queued < 1000 && ::send(filler, "X=1", 3, 0) == 3) {
    ++queued;
  }
  ASSERT_LT(queued, 1000);
  EXPECT_EQ(manager.forget("nobody-reads"), EAGAIN) << "a bounded number of tries";
  std::thread late([&] {
    std::this_thread::sleep_for(20ms);
    char b[16];
    ::recv(fake.fd(), b, sizeof b, 0);
  });
  EXPECT_EQ(manager.forget("read-late"), 0);
  late.join();
  ::close(filler);
}

TEST(SessionStoreTest, RestartsKeepExactlyTheSessionsThatLiveThroughCompactions) {
  FakeManager fake;
  fake.start();
  std::vector<std::unique_ptr<relay::session>> sessions;
  std::map<int, std::string> expected;  // upstream port -> client
  {
    platform::ServiceManager manager;
    SessionStore store(manager, 10000);
    EXPECT_TRUE(store.restore({}, kUpstream, {}).empty());
    for (int i = 0; i < 2000; ++i) {
      sessions.push_back(openSession(static_cast<std::uint16_t>(20000 + i)));
      store.remember(*sessions.back());
      ASSERT_TRUE(sessions.back()->store.held);
    }
    // Three in four end, in a spread, passing the bound on ended sockets many times.
    for (std::size_t i = 0; i < sessions.size(); ++i) {
      if (i % 4 != 0) {
        store.forget(*sessions[i]);
        sessions[i].reset();
      }
    }
    for (const auto& s : sessions) {
      if (s) {
        expected[s->store.port] = s->clientAddr.text();
      }
    }
    EXPECT_EQ(store.kept(), 500U);
    EXPECT_LE(store.queued(), 500U + 500U / 16 + 64);
    sessions.clear();  // the relay killed: every socket of its own closed
  }
  // The next run takes up exactly those, with their owners, from whatever is stored.
  for (int run = 0; run < 2; ++run) {
    fake.announce();  // the last run's manager took it out of the environment
    platform::ServiceManager manager;
    SessionStore store(manager, 10000);
    auto passed = fake.passed();
    ASSERT_EQ(passed.size(), 2U) << "the table and one queue";
    auto restored = store.restore(passed, kUpstream, {});
    std::map<int, std::string> got;
    for (const auto& r : restored) {
      got[platform::UdpSocket::inspect(r.fd).local.port()] = r.owner.client.text();
      ::close(r.fd);
    }
    EXPECT_EQ(got, expected) << "run " << run;
  }
}

TEST(SessionStoreTest, SocketsStoredUnderOldNamesMoveIntoTheQueueAndTheirNamesGo) {
  FakeManager fake;
  fake.start();
  std::vector<std::unique_ptr<relay::session>> old;
  std::vector<std::string> names;
  platform::ServiceManager manager;
  SessionStore store(manager, 100);
  for (int i = 0; i < 20; ++i) {  // more than the store's slots for its own
    old.push_back(openSession(static_cast<std::uint16_t>(30000 + i)));
    names.push_back(SessionStore::nameOf(old.back()->clientAddr, old.back()->localAddr));
  }
  store.restore({}, kUpstream, names);
  for (auto& s : old) {
    store.adopt(*s);
    EXPECT_TRUE(s->store.held);
  }
  store.finishMigration();
  for (int i = 0; i < 200 && fake.removed().size() < names.size(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  auto removed = fake.removed();
  std::sort(removed.begin(), removed.end());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(removed, names) << "each old name removed once";
  std::vector<std::vector<int>> messages;
  for (auto& p : fake.passed()) {
    if (SessionStore::isQueueName(p.name)) {
      platform::DescriptorQueue::adoptReceiver(p.fd).peekAll(messages);
    } else {
      ::close(p.fd);
    }
  }
  EXPECT_EQ(portsOf(messages).size(), 20U);
}

// Of these ports, those that the system holds for some socket: a bind to one fails.
std::size_t portsTaken(const std::vector<std::uint16_t>& ports) {
  std::size_t taken = 0;
  for (std::uint16_t port : ports) {
    platform::Error err;
    const platform::UdpSocket probe =
        platform::UdpSocket::bindTo(testsupport::ipv4("127.0.0.1", port), err);
    taken += err ? 1 : 0;
  }
  return taken;
}

// The gauge of the ports in use, as the metrics page gives it.
std::uint64_t portsInUseGauge(const relay::WorkerCounters& counters, const SessionStore& store) {
  const relay::WorkerCounters* workers[] = {&counters};
  const std::string page =
      relay::formatMetrics(workers, relay::readProcessGauges(std::nullopt, store.endedHeld()));
  const std::string name = "\nudp_relay_local_ports_in_use ";
  const std::size_t at = page.find(name);
  EXPECT_NE(at, std::string::npos) << page;
  return at == std::string::npos ? 0 : std::stoull(page.substr(at + name.size()));
}

// An ended session's socket waits in the queue, its port taken, until a compaction: the
// gauge counts what the system holds, before a compaction and after one.
TEST(SessionStoreTest, TheGaugeOfPortsInUseCountsTheEndedSocketsTheQueueHolds) {
  FakeManager fake;
  fake.start();
  platform::ServiceManager manager;
  SessionStore store(manager, 10000);
  EXPECT_TRUE(store.restore({}, kUpstream, {}).empty());
  std::vector<std::unique_ptr<relay::session>> sessions;
  std::vector<std::uint16_t> ports;
  relay::WorkerCounters counters;
  // Ports below the system's ephemeral range, so that no other test's socket takes one
  // that a compaction gave back.
  for (std::uint16_t port = 24000; sessions.size() < 200 && port < 26000; ++port) {
    auto sess = openSession(port, port);
    if (!sess) {
      continue;
    }
    sessions.push_back(std::move(sess));
    store.remember(*sessions.back());
    ASSERT_TRUE(sessions.back()->store.held);
    ports.push_back(sessions.back()->store.port);
    counters.sessionsOpened.add();
  }
  ASSERT_EQ(sessions.size(), 200U);
  // 40 ended: too few for a compaction. 120 ended: one at least, then more ending.
  for (const std::size_t ended : {40U, 120U}) {
    for (std::size_t i = 0; i < ended; ++i) {
      if (sessions[i]) {
        store.forget(*sessions[i]);
        sessions[i].reset();  // its socket closed by the relay
        counters.ended(relay::SessionEnd::clientSilence);
      }
    }
    const std::size_t taken = portsTaken(ports);
    EXPECT_EQ(portsInUseGauge(counters, store), taken) << ended << " ended";
    EXPECT_EQ(taken, 200 - ended + store.endedHeld()) << ended << " ended";
    if (ended == 40) {
      EXPECT_EQ(store.endedHeld(), 40U) << "no compaction yet";
    } else {
      EXPECT_LT(store.endedHeld(), 120U) << "compacted";
    }
  }
}

}  // namespace store
}  // namespace
