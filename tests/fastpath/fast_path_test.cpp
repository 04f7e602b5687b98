// The kernel's fast path on its own, in the test network's namespaces: the test plays
// the relay (a listening socket on port 1000 and one session socket), adds the session
// and watches where each datagram goes: carried by the kernel (it reaches the other end
// with the hop limit the session asked for, and no relay socket sees it) or passed up to
// the relay's sockets, whole.
#include "fastpath/fast_path.hpp"

#include <bpf/bpf.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fastpath/fast_path_layout.h"
#include "support/netns.hpp"
#include "support/peers.hpp"

namespace {

using namespace std::chrono_literals;
using fastpath::FastPath;
using platform::SocketAddress;
using testsupport::InNamespace;

constexpr std::uint16_t kRelayPort = 1000;
constexpr std::uint8_t kToUpstreamTtl = 33;
constexpr std::uint8_t kToClientTtl = 44;
constexpr int kSocketTtl = 64;  // what the test's own sockets send with

enum class Family { v4, v6 };

struct Plan {
  int af;
  const char* any;
  const char* client;
  const char* relay;     // on vr1, the client's side
  const char* upstream;  // 10.77.2.2's side
  const char* clientNet;
  const char* upstreamNet;
};

const Plan& plan(Family f) {
  static const Plan v4{AF_INET,     "0.0.0.0",      "10.77.1.2",   "10.77.1.1",
                       "10.77.2.2", "10.77.1.0/24", "10.77.2.0/24"};
  static const Plan v6{AF_INET6,    "::",          "fd77:1::2",  "fd77:1::1",
                       "fd77:2::2", "fd77:1::/64", "fd77:2::/64"};
  return f == Family::v4 ? v4 : v6;
}

SocketAddress address(Family f, const char* text, std::uint16_t port) {
  return f == Family::v4 ? testsupport::ipv4(text, port) : testsupport::ipv6(text, port);
}

// Bytes of every value, zeros included, different for each seed.
std::string pattern(std::size_t size, unsigned seed) {
  std::string p(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    p[i] = static_cast<char>((i * 7 + seed * 13) & 0xff);
  }
  return p;
}

std::uint64_t bootNanoseconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

// UDP checksum errors counted by a namespace's kernel, IPv4 and IPv6.
std::uint64_t checksumErrors(const std::string& ns) {
  InNamespace inside(ns);
  std::uint64_t total = 0;
  std::ifstream snmp("/proc/thread-self/net/snmp");
  std::string line;
  std::vector<std::string> names;
  while (std::getline(snmp, line)) {
    if (line.rfind("Udp: ", 0) != 0) {
      continue;
    }
    std::istringstream words(line.substr(5));
    std::vector<std::string> fields;
    for (std::string w; words >> w;) {
      fields.push_back(w);
    }
    if (names.empty()) {
      names = fields;
      continue;
    }
    for (std::size_t i = 0; i < names.size() && i < fields.size(); ++i) {
      if (names[i] == "InCsumErrors") {
        total += std::stoull(fields[i]);
      }
    }
  }
  std::ifstream snmp6("/proc/thread-self/net/snmp6");
  std::string name;
  std::uint64_t value = 0;
  while (snmp6 >> name >> value) {
    if (name == "Udp6InCsumErrors") {
      total += value;
    }
  }
  return total;
}

struct Received {
  std::string payload;
  SocketAddress from;
  std::uint32_t mark = 0;
  int ttl = -1;
};

// A UDP socket made in a namespace (and staying there).
class Socket {
 public:
  Socket(const std::string& ns, int af, int type = SOCK_DGRAM, int protocol = 0) {
    InNamespace inside(ns);
    fd_ = ::socket(af, type | SOCK_CLOEXEC, protocol);
    if (fd_ < 0) {
      throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    }
    if (af == AF_INET6 && type == SOCK_DGRAM) {
      option(IPPROTO_IPV6, IPV6_V6ONLY, 1);
    }
    option(SOL_SOCKET, SO_RCVBUF, 4 << 20);
    if (type == SOCK_DGRAM) {
      // The hop limit each datagram arrived with, to tell the kernel's from a socket's.
      if (af == AF_INET) {
        option(IPPROTO_IP, IP_RECVTTL, 1);
      } else {
        option(IPPROTO_IPV6, IPV6_RECVHOPLIMIT, 1);
      }
    }
  }
  ~Socket() { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  void option(int level, int name, int value) {
    if (::setsockopt(fd_, level, name, &value, sizeof value) != 0) {
      throw std::runtime_error(std::string("setsockopt: ") + std::strerror(errno));
    }
  }
  void option(int level, int name, const void* value, socklen_t length) {
    if (::setsockopt(fd_, level, name, value, length) != 0) {
      throw std::runtime_error(std::string("setsockopt: ") + std::strerror(errno));
    }
  }
  void bind(const SocketAddress& a) {
    if (::bind(fd_, a.data(), a.size()) != 0) {
      throw std::runtime_error("bind " + a.text() + ": " + std::strerror(errno));
    }
  }
  void connect(const SocketAddress& a) {
    if (::connect(fd_, a.data(), a.size()) != 0) {
      throw std::runtime_error("connect " + a.text() + ": " + std::strerror(errno));
    }
  }
  SocketAddress local() const {
    SocketAddress a;
    socklen_t len = SocketAddress::capacity();
    ::getsockname(fd_, a.data(), &len);
    a.setSize(len);
    return a;
  }
  void sendTo(const SocketAddress& to, const std::string& payload) const {
    if (::sendto(fd_, payload.data(), payload.size(), 0, to.data(), to.size()) !=
        static_cast<ssize_t>(payload.size())) {
      throw std::runtime_error("sendto " + to.text() + ": " + std::strerror(errno));
    }
  }
  void sendTo(const sockaddr_ll& to, const std::string& frame) const {
    if (::sendto(fd_, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to) != static_cast<ssize_t>(frame.size())) {
      throw std::runtime_error(std::string("sendto (packet): ") + std::strerror(errno));
    }
  }
  void send(const std::string& payload) const {
    if (::send(fd_, payload.data(), payload.size(), 0) != static_cast<ssize_t>(payload.size())) {
      throw std::runtime_error(std::string("send: ") + std::strerror(errno));
    }
  }
  // The next datagram, waiting at most wait for it.
  std::optional<Received> receive(std::chrono::milliseconds wait = 3000ms) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) {
      return std::nullopt;
    }
    Received r;
    r.payload.resize(70000);
    iovec iov{r.payload.data(), r.payload.size()};
    alignas(cmsghdr) char control[256];
    msghdr msg{};
    msg.msg_name = r.from.data();
    msg.msg_namelen = SocketAddress::capacity();
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
    if (n < 0 || (msg.msg_flags & MSG_TRUNC) != 0) {
      return std::nullopt;
    }
    r.payload.resize(static_cast<std::size_t>(n));
    r.from.setSize(msg.msg_namelen);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_MARK) {
        std::memcpy(&r.mark, CMSG_DATA(c), sizeof r.mark);
      } else if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) ||
                 (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT)) {
        std::memcpy(&r.ttl, CMSG_DATA(c), sizeof r.ttl);
      }
    }
    return r;
  }
  // A datagram already queued, if any.
  std::optional<Received> pending() const { return receive(0ms); }
  // What a raw socket reads: the whole IP datagram.
  std::optional<std::string> receiveRaw(std::chrono::milliseconds wait = 3000ms) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) {
      return std::nullopt;
    }
    std::string packet(70000, '\0');
    const ssize_t n = ::recv(fd_, packet.data(), packet.size(), MSG_DONTWAIT);
    if (n < 0) {
      return std::nullopt;
    }
    packet.resize(static_cast<std::size_t>(n));
    return packet;
  }

 private:
  int fd_ = -1;
};

// The UDP header and payload of a datagram, its checksum computed here in full (and
// xored with flip, to make it wrong).
std::string udpSegment(const SocketAddress& from, const SocketAddress& to,
                       const std::string& payload, std::uint16_t flip = 0) {
  const bool v4 = from.family() == AF_INET;
  const in6_addr src = from.ip6();
  const in6_addr dst = to.ip6();
  const std::size_t addressBytes = v4 ? 4 : 16;
  const std::size_t offset = v4 ? 12 : 0;
  const auto udpLength = static_cast<std::uint32_t>(8 + payload.size());
  std::string pseudo;
  pseudo.append(reinterpret_cast<const char*>(src.s6_addr) + offset, addressBytes);
  pseudo.append(reinterpret_cast<const char*>(dst.s6_addr) + offset, addressBytes);
  if (v4) {
    pseudo += {'\0', static_cast<char>(IPPROTO_UDP), static_cast<char>(udpLength >> 8),
               static_cast<char>(udpLength & 0xff)};
  } else {
    pseudo += {static_cast<char>(udpLength >> 24),
               static_cast<char>(udpLength >> 16 & 0xff),
               static_cast<char>(udpLength >> 8 & 0xff),
               static_cast<char>(udpLength & 0xff),
               '\0',
               '\0',
               '\0',
               static_cast<char>(IPPROTO_UDP)};
  }
  std::string udp(8, '\0');
  const std::uint16_t ports[2] = {htons(from.port()), htons(to.port())};
  std::memcpy(udp.data(), ports, sizeof ports);
  udp[4] = static_cast<char>(udpLength >> 8);
  udp[5] = static_cast<char>(udpLength & 0xff);
  udp += payload;
  const std::string summed = pseudo + udp;
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < summed.size(); i += 2) {
    const auto hi = static_cast<std::uint8_t>(summed[i]);
    const auto lo = i + 1 < summed.size() ? static_cast<std::uint8_t>(summed[i + 1]) : 0u;
    sum += static_cast<std::uint32_t>(hi << 8 | lo);
  }
  while (sum >> 16) {
    sum = (sum & 0xffff) + (sum >> 16);
  }
  auto check = static_cast<std::uint16_t>(~sum & 0xffff);
  if (check == 0) {
    check = 0xffff;
  }
  check ^= flip;
  udp[6] = static_cast<char>(check >> 8);
  udp[7] = static_cast<char>(check & 0xff);
  return udp;
}

// Sends a UDP datagram from a raw socket, its checksum computed here in full (made
// wrong by flip).
void sendWhole(const std::string& ns, const SocketAddress& from, const SocketAddress& to,
               const std::string& payload, std::uint16_t flip = 0) {
  Socket raw(ns, from.family(), SOCK_RAW, IPPROTO_UDP);
  SocketAddress source = from;
  source.setPort(0);
  raw.bind(source);
  SocketAddress destination = to;
  destination.setPort(0);  // a raw socket's "port" is its protocol
  raw.sendTo(destination, udpSegment(from, to, payload, flip));
}

// The whole IP datagram (hop limit 64, IPv4 with DF), as the wire has it.
std::string ipDatagram(const SocketAddress& from, const SocketAddress& to,
                       const std::string& payload) {
  const std::string udp = udpSegment(from, to, payload);
  const in6_addr src = from.ip6();
  const in6_addr dst = to.ip6();
  if (from.family() == AF_INET) {
    std::string ip(20, '\0');
    const auto length = static_cast<std::uint16_t>(20 + udp.size());
    ip[0] = 0x45;
    ip[2] = static_cast<char>(length >> 8);
    ip[3] = static_cast<char>(length & 0xff);
    ip[6] = 0x40;
    ip[8] = 64;
    ip[9] = static_cast<char>(IPPROTO_UDP);
    std::memcpy(&ip[12], src.s6_addr + 12, 4);
    std::memcpy(&ip[16], dst.s6_addr + 12, 4);
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < ip.size(); i += 2) {
      sum += static_cast<std::uint32_t>(static_cast<std::uint8_t>(ip[i]) << 8 |
                                        static_cast<std::uint8_t>(ip[i + 1]));
    }
    while (sum >> 16) {
      sum = (sum & 0xffff) + (sum >> 16);
    }
    ip[10] = static_cast<char>(~sum >> 8 & 0xff);
    ip[11] = static_cast<char>(~sum & 0xff);
    return ip + udp;
  }
  std::string ip(40, '\0');
  ip[0] = 0x60;
  ip[4] = static_cast<char>(udp.size() >> 8);
  ip[5] = static_cast<char>(udp.size() & 0xff);
  ip[6] = static_cast<char>(IPPROTO_UDP);
  ip[7] = 64;
  std::memcpy(&ip[8], src.s6_addr, 16);
  std::memcpy(&ip[24], dst.s6_addr, 16);
  return ip + udp;
}

// A device's link address (6 bytes), as its namespace has it.
std::string linkAddress(const std::string& ns, const std::string& device) {
  const std::string text =
      testsupport::shOutput("ip netns exec " + ns + " cat /sys/class/net/" + device + "/address");
  unsigned v[6]{};
  if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) !=
      6) {
    throw std::runtime_error("no link address of " + device + ": " + text);
  }
  std::string mac;
  for (unsigned b : v) {
    mac += static_cast<char>(b);
  }
  return mac;
}

// Puts an Ethernet frame on a device of a namespace as it is (a packet socket).
void sendFrame(const std::string& ns, const std::string& device, const std::string& frame) {
  Socket raw(ns, AF_PACKET, SOCK_RAW, 0);
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  {
    InNamespace inside(ns);
    to.sll_ifindex = static_cast<int>(::if_nametoindex(device.c_str()));
  }
  to.sll_halen = 6;
  std::memcpy(to.sll_addr, frame.data(), 6);
  raw.sendTo(to, frame);
}

// Compared without printing tens of kilobytes when they differ.
::testing::AssertionResult sameBytes(const std::string& got, const std::string& want) {
  if (got == want) {
    return ::testing::AssertionSuccess();
  }
  std::size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) {
    ++i;
  }
  return ::testing::AssertionFailure()
         << got.size() << " bytes, " << want.size() << " expected; first difference at " << i;
}

// The test network with the fast path on the relay's interfaces and one session:
// a client, the relay's listening socket on port 1000 (marks received), the session
// socket connected to the upstream's port 1000, and the upstream's server there.
class Relayed {
 public:
  explicit Relayed(Family f)
      : family(f),
        fp(startIn(net, whyNot)),
        listener(net.relay(), plan(f).af),
        session(net.relay(), plan(f).af),
        server(net.upstream(), plan(f).af),
        client(net.client(), plan(f).af) {
    listener.option(SOL_SOCKET, SO_RCVMARK, 1);
    listener.bind(address(f, plan(f).any, kRelayPort));
    server.bind(address(f, plan(f).upstream, kRelayPort));
    session.connect(address(f, plan(f).upstream, kRelayPort));
    client.bind(address(f, plan(f).client, 0));
    flow.client = client.local();
    flow.relayAddress = relayAt().ip6();
    flow.relayPort = kRelayPort;
    flow.sessionLocal = session.local();
    flow.upstream = server.local();
    flow.toUpstreamTtl = kToUpstreamTtl;
    flow.toClientTtl = kToClientTtl;
    slot = flow.sessionLocal.port();
    errorsBefore = checksumErrors(net.client()) + checksumErrors(net.upstream());
  }

  SocketAddress relayAt(const char* text = nullptr) const {
    return address(family, text != nullptr ? text : plan(family).relay, kRelayPort);
  }
  void toRelay(const std::string& p) const { client.sendTo(relayAt(), p); }
  void toSession(const std::string& p) const { server.sendTo(flow.sessionLocal, p); }

  // Carried by the kernel: at the upstream from the session socket's address and port,
  // with the session's hop limit, and not at the relay's listening socket.
  void expectCarriedToUpstream(const std::string& p) const {
    const auto got = server.receive();
    ASSERT_TRUE(got) << "nothing reached the upstream";
    EXPECT_TRUE(sameBytes(got->payload, p));
    EXPECT_EQ(got->from.text(), flow.sessionLocal.text());
    EXPECT_EQ(got->ttl, kToUpstreamTtl);
    EXPECT_FALSE(listener.pending()) << "the listening socket received it too";
  }
  // A reply carried by the kernel: at the client from the relay's address and port 1000.
  void expectCarriedToClient(const std::string& p, const char* from = nullptr) const {
    const auto got = client.receive();
    ASSERT_TRUE(got) << "nothing reached the client";
    EXPECT_TRUE(sameBytes(got->payload, p));
    EXPECT_EQ(got->from.text(), relayAt(from).text());
    EXPECT_EQ(got->ttl, kToClientTtl);
    EXPECT_FALSE(session.pending()) << "the session socket received it too";
  }
  // Passed up: at the listening socket, whole, from the client; the upstream has nothing.
  Received expectUpAtListener(const std::string& p, const Socket* from = nullptr) const {
    auto got = listener.receive();
    if (!got) {
      ADD_FAILURE() << "nothing reached the listening socket";
      return {};
    }
    EXPECT_TRUE(sameBytes(got->payload, p));
    EXPECT_EQ(got->from.text(), (from != nullptr ? *from : client).local().text());
    EXPECT_FALSE(server.pending()) << "the upstream received it too";
    return *got;
  }
  // A reply passed up: at the session socket, whole; the client has nothing.
  void expectUpAtSession(const std::string& p) const {
    const auto got = session.receive();
    ASSERT_TRUE(got) << "nothing reached the session socket";
    EXPECT_TRUE(sameBytes(got->payload, p));
    EXPECT_EQ(got->from.text(), flow.upstream.text());
    EXPECT_FALSE(client.pending()) << "the client received it too";
  }
  void expectNoChecksumErrors() const {
    EXPECT_EQ(checksumErrors(net.client()) + checksumErrors(net.upstream()), errorsBefore);
  }
  void relayCommand(const std::string& command) const {
    ASSERT_EQ(net.exec(net.relay(), command), 0) << command;
  }

  testsupport::Topology net;
  Family family;
  std::string whyNot;
  std::unique_ptr<FastPath> fp;
  Socket listener;
  Socket session;
  Socket server;
  Socket client;
  fastpath::Flow flow;
  std::uint16_t slot = 0;
  std::uint64_t errorsBefore = 0;

 private:
  static std::unique_ptr<FastPath> startIn(const testsupport::Topology& net, std::string& why) {
    // As the relay's host is set up for the fast path (its route lookups).
    net.exec(net.relay(), "sysctl -qw net.ipv4.conf.lo.forwarding=1 net.ipv6.conf.lo.forwarding=1");
    InNamespace inside(net.relay());
    platform::Error err;
    std::unique_ptr<FastPath> fp = FastPath::start(err);
    why = err.text();
    return fp;
  }
};

#define START_RELAYED(r, family)                                              \
  auto r = std::make_unique<Relayed>(family);                                 \
  if (!r->fp) {                                                               \
    std::fprintf(stderr, "fast path did not start: %s\n", r->whyNot.c_str()); \
    GTEST_SKIP() << "the fast path did not start: " << r->whyNot;             \
  }

const char* familyName(Family f) { return f == Family::v4 ? "v4" : "v6"; }

// --- Where loopback does not forward, the kernel looks no route up: no fast path ---

TEST(FastPathStart, RefusedWithoutForwardingOnLoopback) {
  testsupport::Topology net;  // which turns loopback's forwarding on in the relay
  ASSERT_EQ(net.exec(net.relay(),
                     "sysctl -qw net.ipv4.conf.lo.forwarding=0 "
                     "net.ipv6.conf.lo.forwarding=0"),
            0);
  InNamespace inside(net.relay());
  platform::Error why;
  EXPECT_EQ(FastPath::start(why), nullptr);
  EXPECT_NE(why.text().find("lo.forwarding"), std::string::npos) << why.text();
}

// What the packaged service is granted: the two capabilities, as a user that is not
// root and without CAP_PERFMON, whose absence makes the verifier refuse more (pointers
// moved by a variable, or by amounts that differ by path).
TEST(FastPathStart, StartsWithOnlyCapBpfAndCapNetAdmin) {
  testsupport::Topology net;
  const std::string out = testsupport::shOutput(
      "ip netns exec " + net.relay() +
      " setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all,+bpf,+net_admin"
      " --ambient-caps=-all,+bpf,+net_admin --bounding-set=-all,+bpf,+net_admin " +
      FAST_PATH_START_PROBE + " 2>&1");
  EXPECT_EQ(out, "started\n");
}

// The programs attached to the ingress of the relay namespace's interface name.
int ingressProgramsOn(const testsupport::Topology& net, const std::string& name) {
  InNamespace inside(net.relay());
  const unsigned index = ::if_nametoindex(name.c_str());
  if (index == 0) {
    ADD_FAILURE() << "no interface " << name;
    return -1;
  }
  std::uint32_t ids[4] = {};
  std::uint32_t count = 4;
  if (bpf_prog_query(static_cast<int>(index), static_cast<bpf_attach_type>(46), 0, nullptr, ids,
                     &count) != 0) {  // BPF_TCX_INGRESS
    return -1;
  }
  return static_cast<int>(count);
}

// The program reads an Ethernet header: a device without one (a tunnel) is left to the
// socket path, up or not.
TEST(FastPathStart, AttachesToEthernetDevicesOnly) {
  testsupport::Topology net;
  ASSERT_EQ(net.exec(net.relay(), "ip tuntap add mode tun name tn0"), 0);
  ASSERT_EQ(net.exec(net.relay(), "ip link set tn0 up"), 0);
  net.exec(net.relay(), "sysctl -qw net.ipv4.conf.lo.forwarding=1 net.ipv6.conf.lo.forwarding=1");
  std::unique_ptr<FastPath> fp;
  platform::Error why;
  {
    InNamespace inside(net.relay());
    fp = FastPath::start(why);
  }
  if (!fp) {
    GTEST_SKIP() << "the fast path did not start: " << why.text();
  }
  EXPECT_EQ(ingressProgramsOn(net, "vr1"), 1);
  EXPECT_EQ(ingressProgramsOn(net, "vr2"), 1);
  EXPECT_EQ(ingressProgramsOn(net, "tn0"), 0);
  EXPECT_EQ(ingressProgramsOn(net, "lo"), 0);
}

// --- A session's two directions: waiting, then carried, byte for byte ---

struct CarriedCase {
  Family family;
  int mtu;
  std::size_t size;
  // Sent with the UDP checksum made whole by the sender (raw sockets), so that the
  // receivers' kernels check it: a veth passes a checksum left to the device unchecked.
  bool wholeChecksums;
};

class Carried : public ::testing::TestWithParam<CarriedCase> {};

TEST_P(Carried, ClientsWaitThenBothDirectionsGoThroughTheKernel) {
  const CarriedCase c = GetParam();
  START_RELAYED(r, c.family);
  if (c.mtu != 1500) {
    const std::string mtu = " mtu " + std::to_string(c.mtu);
    ASSERT_EQ(r->net.exec(r->net.client(), "ip link set dev vc" + mtu), 0);
    r->relayCommand("ip link set dev vr1" + mtu);
    r->relayCommand("ip link set dev vr2" + mtu);
    ASSERT_EQ(r->net.exec(r->net.upstream(), "ip link set dev vu" + mtu), 0);
  }

  ASSERT_TRUE(r->fp->add(r->flow, false));
  EXPECT_FALSE(r->fp->isOpen(r->slot, FP_FROM_CLIENT));
  EXPECT_TRUE(r->fp->isOpen(r->slot, FP_FROM_UPSTREAM));

  for (std::uint32_t n = 1; n <= 2; ++n) {
    const std::string p = "waiting " + std::to_string(n);
    r->toRelay(p);
    const Received got = r->expectUpAtListener(p);
    EXPECT_EQ(FastPath::countInMark(got.mark), n) << "mark " << std::hex << got.mark;
  }
  r->fp->openFromClientAfter(r->slot, 2);

  const std::string request = pattern(c.size, 1);
  if (c.wholeChecksums) {
    sendWhole(r->net.client(), r->flow.client, r->relayAt(), request);
  } else {
    r->toRelay(request);
  }
  r->expectCarriedToUpstream(request);
  EXPECT_TRUE(r->fp->isOpen(r->slot, FP_FROM_CLIENT));

  const std::string reply = pattern(c.size, 2);
  if (c.wholeChecksums) {
    sendWhole(r->net.upstream(), r->flow.upstream, r->flow.sessionLocal, reply);
  } else {
    r->toSession(reply);
  }
  r->expectCarriedToClient(reply);
  r->expectNoChecksumErrors();
}

INSTANTIATE_TEST_SUITE_P(FastPath, Carried,
                         ::testing::Values(CarriedCase{Family::v4, 1500, 1200, false},
                                           CarriedCase{Family::v6, 1500, 1200, false},
                                           CarriedCase{Family::v4, 1500, 1200, true},
                                           CarriedCase{Family::v6, 1500, 1200, true},
                                           CarriedCase{Family::v4, 9000, 8000, true},
                                           CarriedCase{Family::v6, 9000, 8000, false}),
                         [](const auto& p) {
                           return std::string(familyName(p.param.family)) + "_mtu" +
                                  std::to_string(p.param.mtu) +
                                  (p.param.wholeChecksums ? "_whole_checksums" : "");
                         });

// --- What the kernel carried: counts, bytes and boot-clock stamps per direction ---

class Counted : public ::testing::TestWithParam<Family> {};

TEST_P(Counted, TotalsAndStampsFollowWhatTheKernelCarried) {
  START_RELAYED(r, GetParam());
  ASSERT_TRUE(r->fp->add(r->flow, false));
  r->toRelay("passed up, not counted");
  r->expectUpAtListener("passed up, not counted");
  r->fp->openFromClientAfter(r->slot, 1);
  EXPECT_EQ(r->fp->lastFromClient(r->slot), 0u);
  EXPECT_EQ(r->fp->lastFromUpstream(r->slot), 0u);

  const std::vector<std::size_t> sizes{0, 1, 100, 1400};
  std::uint64_t bytes = 0;
  std::uint64_t before = bootNanoseconds();
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::string p = pattern(sizes[i], static_cast<unsigned>(i));
    r->toRelay(p);
    r->expectCarriedToUpstream(p);
    bytes += sizes[i];
  }
  const std::uint64_t clientStamp = r->fp->lastFromClient(r->slot);
  EXPECT_GE(clientStamp, before);
  EXPECT_LE(clientStamp, bootNanoseconds());
  EXPECT_EQ(r->fp->lastFromUpstream(r->slot), 0u);

  before = bootNanoseconds();
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::string p = pattern(sizes[i], static_cast<unsigned>(i + 10));
    r->toSession(p);
    r->expectCarriedToClient(p);
  }
  const std::uint64_t upstreamStamp = r->fp->lastFromUpstream(r->slot);
  EXPECT_GE(upstreamStamp, before);
  EXPECT_LE(upstreamStamp, bootNanoseconds());
  EXPECT_EQ(r->fp->lastFromClient(r->slot), clientStamp);

  FastPath::Totals t = r->fp->totals();
  EXPECT_EQ(t.toUpstreamDatagrams, sizes.size());
  EXPECT_EQ(t.toUpstreamBytes, bytes);
  EXPECT_EQ(t.toClientDatagrams, sizes.size());
  EXPECT_EQ(t.toClientBytes, bytes);

  // One more each way: the stamps move on, the totals by exactly that.
  r->toRelay("again");
  r->expectCarriedToUpstream("again");
  r->toSession("again!");
  r->expectCarriedToClient("again!");
  EXPECT_GT(r->fp->lastFromClient(r->slot), clientStamp);
  EXPECT_GT(r->fp->lastFromUpstream(r->slot), upstreamStamp);
  t = r->fp->totals();
  EXPECT_EQ(t.toUpstreamDatagrams, sizes.size() + 1);
  EXPECT_EQ(t.toUpstreamBytes, bytes + 5);
  EXPECT_EQ(t.toClientDatagrams, sizes.size() + 1);
  EXPECT_EQ(t.toClientBytes, bytes + 6);
}

INSTANTIATE_TEST_SUITE_P(FastPath, Counted, ::testing::Values(Family::v4, Family::v6),
                         [](const auto& p) { return familyName(p.param); });

// --- What the kernel leaves to the relay's sockets, untouched ---

enum class Up {
  ipOptions,
  destinationOptions,
  fragmented,
  fragmentedReply,
  noRoute,
  noRouteForReply,
  otherClient
};

struct UpCase {
  const char* name;
  Family family;
  Up what;
};

class PassedUp : public ::testing::TestWithParam<UpCase> {};

TEST_P(PassedUp, ArrivesWholeAtTheRelaysSockets) {
  const UpCase c = GetParam();
  START_RELAYED(r, c.family);
  ASSERT_TRUE(r->fp->add(r->flow, false));
  r->fp->openFromClientAfter(r->slot, 0);
  // Both directions carried, as long as nothing below stops them.
  r->toRelay("carried");
  r->expectCarriedToUpstream("carried");
  r->toSession("carried back");
  r->expectCarriedToClient("carried back");

  // What a held datagram of the open client direction carries: the count goes on.
  constexpr std::uint32_t kHeld = FP_MARK_TAG | 1u;
  const std::string big = pattern(65507, 3);
  const std::string small = pattern(300, 4);
  switch (c.what) {
    case Up::ipOptions: {
      // Four bytes of options: the header is 24 bytes long.
      const unsigned char nops[4] = {IPOPT_NOP, IPOPT_NOP, IPOPT_NOP, IPOPT_END};
      r->client.option(IPPROTO_IP, IP_OPTIONS, nops, sizeof nops);
      r->toRelay(small);
      EXPECT_EQ(r->expectUpAtListener(small).mark, kHeld);
      break;
    }
    case Up::destinationOptions: {
      // An IPv6 destination options header (PadN) before UDP; the next datagram without.
      const unsigned char padN[8] = {0, 0, 1, 4, 0, 0, 0, 0};
      r->client.option(IPPROTO_IPV6, IPV6_DSTOPTS, padN, sizeof padN);
      r->toRelay(small);
      EXPECT_EQ(r->expectUpAtListener(small).mark, kHeld) << "taken as no session's";
      r->client.option(IPPROTO_IPV6, IPV6_DSTOPTS, nullptr, 0);
      break;
    }
    case Up::fragmented:
      r->toRelay(big);
      EXPECT_EQ(r->expectUpAtListener(big).mark, kHeld) << "the mark left the reassembled datagram";
      break;
    case Up::fragmentedReply:
      r->toSession(big);
      r->expectUpAtSession(big);
      break;
    case Up::noRoute:
      r->relayCommand(std::string("ip route del ") + plan(c.family).upstreamNet);
      r->toRelay(small);
      EXPECT_EQ(r->expectUpAtListener(small).mark, kHeld);
      break;
    case Up::noRouteForReply:
      r->relayCommand(std::string("ip route del ") + plan(c.family).clientNet);
      r->toSession(small);
      r->expectUpAtSession(small);
      break;
    case Up::otherClient: {
      Socket other(r->net.client(), plan(c.family).af);
      other.bind(address(c.family, plan(c.family).client, 0));
      other.sendTo(r->relayAt(), small);
      EXPECT_EQ(r->expectUpAtListener(small, &other).mark, 0u);
      break;
    }
  }
  // A datagram of the session that went up holds its direction back: the next one goes
  // up too, counted on, so that it cannot overtake the one on the socket path.
  switch (c.what) {
    case Up::ipOptions:
    case Up::destinationOptions:
    case Up::fragmented:
    case Up::noRoute:
      r->toRelay("after");
      EXPECT_EQ(r->expectUpAtListener("after").mark, kHeld + 1);
      break;
    case Up::fragmentedReply:
    case Up::noRouteForReply:
      EXPECT_FALSE(r->fp->isOpen(r->slot, FP_FROM_UPSTREAM));
      EXPECT_EQ(r->fp->repliesPassedUp(r->slot), 1u);
      break;
    case Up::otherClient:
      EXPECT_TRUE(r->fp->isOpen(r->slot, FP_FROM_CLIENT)) << "another client's datagram held it";
      break;
  }
  const FastPath::Totals t = r->fp->totals();
  EXPECT_EQ(t.toUpstreamDatagrams, 1u);
  EXPECT_EQ(t.toClientDatagrams, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    FastPath, PassedUp,
    ::testing::Values(UpCase{"ip_options_v4", Family::v4, Up::ipOptions},
                      UpCase{"destination_options_v6", Family::v6, Up::destinationOptions},
                      UpCase{"fragmented_v4", Family::v4, Up::fragmented},
                      UpCase{"fragmented_v6", Family::v6, Up::fragmented},
                      UpCase{"fragmented_reply_v4", Family::v4, Up::fragmentedReply},
                      UpCase{"fragmented_reply_v6", Family::v6, Up::fragmentedReply},
                      UpCase{"no_route_v4", Family::v4, Up::noRoute},
                      UpCase{"no_route_v6", Family::v6, Up::noRoute},
                      UpCase{"no_route_for_reply_v4", Family::v4, Up::noRouteForReply},
                      UpCase{"other_client_v4", Family::v4, Up::otherClient},
                      UpCase{"other_client_v6", Family::v6, Up::otherClient}),
    [](const auto& p) { return std::string(p.param.name); });

// --- An IPv4 datagram without a UDP checksum (0) stays without one, and valid ---

TEST(FastPathChecksum, ZeroUdpChecksumOfIpv4StaysZero) {
  START_RELAYED(r, Family::v4);
  ASSERT_TRUE(r->fp->add(r->flow, false));
  r->fp->openFromClientAfter(r->slot, 0);
  r->client.option(SOL_SOCKET, SO_NO_CHECK, 1);
  r->server.option(SOL_SOCKET, SO_NO_CHECK, 1);
  // Raw sockets see the UDP headers as they arrived.
  Socket atUpstream(r->net.upstream(), AF_INET, SOCK_RAW, IPPROTO_UDP);
  Socket atClient(r->net.client(), AF_INET, SOCK_RAW, IPPROTO_UDP);

  const std::string request = pattern(500, 5);
  r->toRelay(request);
  r->expectCarriedToUpstream(request);
  const std::string reply = pattern(700, 6);
  r->toSession(reply);
  r->expectCarriedToClient(reply);

  struct Seen {
    const Socket& raw;
    const std::string& payload;
  };
  for (const Seen& seen : {Seen{atUpstream, request}, Seen{atClient, reply}}) {
    const auto packet = seen.raw.receiveRaw();
    ASSERT_TRUE(packet);
    ASSERT_EQ(packet->size(), 20 + 8 + seen.payload.size());
    EXPECT_EQ(packet->substr(28), seen.payload);
    EXPECT_EQ(packet->substr(26, 2), std::string(2, '\0')) << "UDP checksum";
  }
  EXPECT_EQ(r->fp->totals().toUpstreamDatagrams, 1u);
  r->expectNoChecksumErrors();
}

// --- What the host itself would not take for the session's socket ---

class NotTheHosts : public ::testing::TestWithParam<Family> {
 protected:
  // An Ethernet frame from the client's device to the relay's, of type etherType (and
  // what follows it).
  static std::string frameToRelay(const Relayed& r, const std::string& afterAddresses) {
    return linkAddress(r.net.relay(), "vr1") + linkAddress(r.net.client(), "vc") + afterAddresses;
  }
  static std::string etherType(Family f) {
    return f == Family::v4 ? std::string("\x08\x00", 2) : std::string("\x86\xdd", 2);
  }
};

// Tagged 802.1Q (VLAN 100), with the session's addresses and ports: by tc ingress the
// tag is in the packet's metadata, and a redirect would carry it onto the upstream's
// untagged link. The host has no device of that VLAN and drops it.
TEST_P(NotTheHosts, TaggedFrameIsNotCarried) {
  START_RELAYED(r, GetParam());
  ASSERT_TRUE(r->fp->add(r->flow, false));
  r->fp->openFromClientAfter(r->slot, 0);
  r->toRelay("carried");
  r->expectCarriedToUpstream("carried");

  const std::string tag("\x81\x00\x00\x64", 4);
  sendFrame(r->net.client(), "vc",
            frameToRelay(*r, tag + etherType(r->family) +
                                 ipDatagram(r->flow.client, r->relayAt(), "tagged")));
  EXPECT_FALSE(r->server.receive(500ms)) << "the upstream received it";
  EXPECT_FALSE(r->listener.pending()) << "no device of VLAN 100, yet it came up";
  EXPECT_EQ(r->fp->totals().toUpstreamDatagrams, 1u) << "the tagged frame was carried";
  EXPECT_TRUE(r->fp->isOpen(r->slot, FP_FROM_CLIENT));
  r->toRelay("after");
  r->expectCarriedToUpstream("after");
}

// A wrong UDP checksum (forged by someone who knows a session's addresses and ports):
// the host drops it as it would from the session's sockets; it is neither carried,
// counted nor stamped on the session, in either direction.
TEST_P(NotTheHosts, WrongUdpChecksumIsNeitherCarriedNorCounted) {
  START_RELAYED(r, GetParam());
  ASSERT_TRUE(r->fp->add(r->flow, false));
  r->fp->openFromClientAfter(r->slot, 0);
  r->toRelay("carried");
  r->expectCarriedToUpstream("carried");
  const std::uint64_t stamp = r->fp->lastFromClient(r->slot);
  ASSERT_NE(stamp, 0u);

  const std::uint64_t relayErrors = checksumErrors(r->net.relay());
  sendWhole(r->net.client(), r->flow.client, r->relayAt(), "forged", 0x0101);
  sendWhole(r->net.upstream(), r->flow.upstream, r->flow.sessionLocal, "forged reply", 0x8000);
  // The relay's host counts both as it drops them.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (checksumErrors(r->net.relay()) < relayErrors + 2 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(checksumErrors(r->net.relay()), relayErrors + 2);
  EXPECT_FALSE(r->server.receive(200ms)) << "the upstream received the forged one";
  EXPECT_FALSE(r->client.pending()) << "the client received the forged reply";
  EXPECT_FALSE(r->listener.pending());
  EXPECT_FALSE(r->session.pending());
  const FastPath::Totals t = r->fp->totals();
  EXPECT_EQ(t.toUpstreamDatagrams, 1u);
  EXPECT_EQ(t.toClientDatagrams, 0u);
  EXPECT_EQ(r->fp->lastFromClient(r->slot), stamp);
  EXPECT_EQ(r->fp->lastFromUpstream(r->slot), 0u);
  EXPECT_TRUE(r->fp->isOpen(r->slot, FP_FROM_CLIENT));
  EXPECT_TRUE(r->fp->isOpen(r->slot, FP_FROM_UPSTREAM));
  r->expectNoChecksumErrors();
}

// A frame whose linear head ends with the Ethernet header (a packet socket's frame of
// more than a page): the session's datagram is known as the session's, goes up (too
// large for the upstream's link) and holds the client's direction behind it.
TEST_P(NotTheHosts, ShortHeadIsTheSessionsAndHoldsItsDirection) {
  START_RELAYED(r, GetParam());
  ASSERT_EQ(r->net.exec(r->net.client(), "ip link set dev vc mtu 9000"), 0);
  r->relayCommand("ip link set dev vr1 mtu 9000");
  ASSERT_TRUE(r->fp->add(r->flow, false));
  r->fp->openFromClientAfter(r->slot, 0);
  r->toRelay("carried");
  r->expectCarriedToUpstream("carried");

  const std::string big = pattern(5000, 7);
  sendFrame(r->net.client(), "vc",
            frameToRelay(*r, etherType(r->family) + ipDatagram(r->flow.client, r->relayAt(), big)));
  constexpr std::uint32_t kHeld = FP_MARK_TAG | 1u;
  EXPECT_EQ(r->expectUpAtListener(big).mark, kHeld) << "taken as no session's";
  r->toRelay("after");
  EXPECT_EQ(r->expectUpAtListener("after").mark, kHeld + 1) << "it overtook the one held";
}

INSTANTIATE_TEST_SUITE_P(FastPath, NotTheHosts, ::testing::Values(Family::v4, Family::v6),
                         [](const auto& p) { return familyName(p.param); });

// --- remove(): the session's datagrams go up the socket path again ---

class Removed : public ::testing::TestWithParam<Family> {};

TEST_P(Removed, DatagramsGoUpAgain) {
  START_RELAYED(r, GetParam());
  ASSERT_TRUE(r->fp->add(r->flow, false));
  r->fp->openFromClientAfter(r->slot, 0);
  r->toRelay("carried");
  r->expectCarriedToUpstream("carried");
  r->toSession("carried back");
  r->expectCarriedToClient("carried back");

  r->fp->remove(r->flow);
  r->toRelay("up");
  EXPECT_EQ(r->expectUpAtListener("up").mark, 0u);
  r->toSession("up back");
  r->expectUpAtSession("up back");
  EXPECT_EQ(r->fp->totals().toUpstreamDatagrams, 1u);
  EXPECT_EQ(r->fp->totals().toClientDatagrams, 1u);
}

INSTANTIATE_TEST_SUITE_P(FastPath, Removed, ::testing::Values(Family::v4, Family::v6),
                         [](const auto& p) { return familyName(p.param); });

// --- moveClient(): the client sends to another of the relay's addresses ---

TEST(FastPathMove, RepliesLeaveFromTheNewAddressAndTheClientWaitsAgain) {
  START_RELAYED(r, Family::v4);
  r->relayCommand("ip addr add 10.77.1.3/24 dev vr1");
  ASSERT_TRUE(r->fp->add(r->flow, false));
  r->fp->openFromClientAfter(r->slot, 0);
  r->toRelay("carried");
  r->expectCarriedToUpstream("carried");
  r->toSession("from .1");
  r->expectCarriedToClient("from .1");

  // The new address has no entry yet: up, holding the client's direction (the listening
  // socket takes it as the session's), marked as the first to go up.
  const SocketAddress moved = r->relayAt("10.77.1.3");
  r->client.sendTo(moved, "to .3");
  EXPECT_EQ(FastPath::countInMark(r->expectUpAtListener("to .3").mark), 1u);

  r->fp->moveClient(r->flow, moved.ip6());
  const in6_addr movedIp = moved.ip6();
  EXPECT_EQ(std::memcmp(&r->flow.relayAddress, &movedIp, sizeof movedIp), 0);
  r->toSession("from .3");
  r->expectCarriedToClient("from .3", "10.77.1.3");

  // The client's direction waits again at the new address; the old one is no entry, but
  // the client's: up, counted and marked as the direction's second.
  r->client.sendTo(moved, "to .3 waiting");
  EXPECT_EQ(FastPath::countInMark(r->expectUpAtListener("to .3 waiting").mark), 1u);
  r->toRelay("to .1");
  EXPECT_EQ(FastPath::countInMark(r->expectUpAtListener("to .1").mark), 2u);
  r->fp->openFromClientAfter(r->slot, 2);
  r->client.sendTo(moved, "to .3 carried");
  r->expectCarriedToUpstream("to .3 carried");
  r->expectNoChecksumErrors();
}

// --- The ordering handshake: a direction opens only at the count the relay has taken ---

class Handshake : public ::testing::TestWithParam<int> {};

TEST_P(Handshake, OpensOnlyAtTheExactCountSoThatNothingOvertakes) {
  const int direction = GetParam();
  const bool fromClient = direction == FP_FROM_CLIENT;
  START_RELAYED(r, Family::v4);
  ASSERT_TRUE(r->fp->add(r->flow, !fromClient));
  if (!fromClient) {
    r->fp->openFromClientAfter(r->slot, 0);
  }
  const Socket& relaySide = fromClient ? r->listener : r->session;  // where they go up
  const Socket& receiver = fromClient ? r->server : r->client;
  const auto send = [&](int n) {
    const std::string p = "datagram " + std::to_string(n);
    if (fromClient) {
      r->toRelay(p);
    } else {
      r->toSession(p);
    }
  };
  // What the relay does with one it took: sends it on from its own socket.
  int taken = 0;
  const auto take = [&]() {
    const auto got = relaySide.receive();
    ASSERT_TRUE(got) << "datagram " << taken + 1 << " did not go up";
    ++taken;
    EXPECT_EQ(got->payload, "datagram " + std::to_string(taken));
    if (fromClient) {
      EXPECT_EQ(FastPath::countInMark(got->mark), static_cast<std::uint32_t>(taken));
      r->session.send(got->payload);
    } else {
      r->listener.sendTo(r->flow.client, got->payload);
    }
  };
  const auto open = [&](std::uint32_t count) {
    if (fromClient) {
      r->fp->openFromClientAfter(r->slot, count);
    } else {
      r->fp->openFromUpstreamAfter(r->slot, count);
    }
  };

  constexpr int kQuick = 6;
  for (int n = 1; n <= kQuick; ++n) {
    send(n);
  }
  for (int i = 0; i < 3; ++i) {
    take();
  }
  // Armed at 3 while 6 went up: the gate stays shut, the next goes up too.
  open(3);
  send(kQuick + 1);
  for (int i = 0; i < kQuick + 1 - 3; ++i) {
    take();
  }
  ASSERT_EQ(taken, kQuick + 1);
  EXPECT_FALSE(r->fp->isOpen(r->slot, direction));
  if (!fromClient) {
    EXPECT_EQ(r->fp->repliesPassedUp(r->slot), static_cast<std::uint32_t>(taken));
  }
  open(static_cast<std::uint32_t>(taken));
  for (int n = taken + 1; n <= taken + 3; ++n) {
    send(n);
  }

  // All in order at the far end: the relay's first (its socket's hop limit), then the
  // kernel's.
  const int kernelTtl = fromClient ? kToUpstreamTtl : kToClientTtl;
  for (int n = 1; n <= taken + 3; ++n) {
    const auto got = receiver.receive();
    ASSERT_TRUE(got) << "datagram " << n << " never arrived";
    EXPECT_EQ(got->payload, "datagram " + std::to_string(n));
    EXPECT_EQ(got->ttl, n <= taken ? kSocketTtl : kernelTtl) << "datagram " << n;
  }
  EXPECT_TRUE(r->fp->isOpen(r->slot, direction));
  EXPECT_FALSE(relaySide.pending());
  const FastPath::Totals t = r->fp->totals();
  EXPECT_EQ(fromClient ? t.toUpstreamDatagrams : t.toClientDatagrams, 3u);
}

INSTANTIATE_TEST_SUITE_P(FastPath, Handshake, ::testing::Values(FP_FROM_CLIENT, FP_FROM_UPSTREAM),
                         [](const auto& p) {
                           return std::string(p.param == FP_FROM_CLIENT ? "from_client"
                                                                        : "from_upstream");
                         });

}  // namespace
