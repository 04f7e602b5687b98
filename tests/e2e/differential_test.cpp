// The same exchange through the built relay twice, on its sockets alone and with the
// kernel's fast path, must give the same datagrams at the upstream and at the clients
// and the same session lifetimes. One binary (udp-relay-fast-differential: Timeout 2 s,
// CleanupIntvl 1 s, netfilter's rules rechecked every second as shipped, metrics on); the fast path
// is refused in the first run by turning forwarding off on loopback in the relay's namespace, where
// the relay then relays on its sockets and says nothing. Each run has a test network of its own.
//
// The exchange: IPv4 and IPv6 clients open sessions, then send datagrams of sizes from
// 0 to the largest a datagram holds, which the upstream echoes; each row adds hostile
// frames (forged, another host's, tagged, wrong checksums, extension headers) or
// changes the host under the sessions (a route's MTU, netfilter rules, reverse-path
// filtering, an address removed, the sockets' header fields). Compared per client, in
// order: every datagram's bytes, its source and destination (ports as the n-th port the
// client's sessions used), and the header fields the relay owns, as captured on the
// receivers' links (TTL or hop limit, TOS or traffic class, DF, whether a flow label is
// there, fragments); then the sessions opened and ended by cause (metrics) once every
// session has timed out, and the relay's lines (figures masked).
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/relay_fixture.hpp"
#include "support/frames.hpp"

namespace e2e {
namespace {

using testsupport::Bytes;
using testsupport::Frame;
using testsupport::FrameSender;
using Clock = std::chrono::steady_clock;

const std::string kFastMetricsBinary = RELAY_FAST_DIFFERENTIAL_BINARY;

constexpr int kClientsPerFamily = 3;
constexpr int kClients = 2 * kClientsPerFamily;  // 0..2 IPv4, 3..5 IPv6
constexpr std::uint16_t kRelayPort = 1000;

bool isIpv6(int client) { return client >= kClientsPerFamily; }
const char* clientAddress(int client) { return isIpv6(client) ? "fd77:1::2" : "10.77.1.2"; }
const char* relayAddress(bool ipv6) { return ipv6 ? "fd77:1::1" : "10.77.1.1"; }
const char* relayUpstreamSide(bool ipv6) { return ipv6 ? "fd77:2::1" : "10.77.2.1"; }
const char* upstreamAddress(bool ipv6) { return ipv6 ? "fd77:2::2" : "10.77.2.2"; }

// A datagram's payload: its tag ("c<client>.<n>;", "x<client>.<n>;" for a hostile
// frame's), then bytes of every value, size bytes in all (a tag cut to fit).
std::string payloadOf(char kind, int client, int n, std::size_t size) {
  const std::string tag =
      std::string(1, kind) + std::to_string(client) + "." + std::to_string(n) + ";";
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    s[i] = i < tag.size() ? tag[i]
                          : static_cast<char>((i * 31 + static_cast<std::size_t>(n) * 7 +
                                               static_cast<std::size_t>(client)) &
                                              0xff);
  }
  return s;
}

// The client a payload names, if it names one.
std::optional<int> clientOf(const std::string& payload) {
  if (payload.size() < 3 || (payload[0] != 'c' && payload[0] != 'x') || payload[1] < '0' ||
      payload[1] >= '0' + kClients || payload[2] != '.') {
    return std::nullopt;
  }
  return payload[1] - '0';
}

// A short name of a payload for the comparison's lines: its tag and length.
std::string describe(const std::string& payload) {
  const auto end = payload.find(';');
  const std::string tag = end == std::string::npos ? "" : payload.substr(0, end);
  std::uint32_t hash = 2166136261u;
  for (unsigned char ch : payload) {
    hash = (hash ^ ch) * 16777619u;
  }
  std::ostringstream s;
  s << "[" << tag << "] " << payload.size() << " B #" << std::hex << hash;
  return s.str();
}

std::string textOf(const sockaddr_storage& a) {
  char buf[INET6_ADDRSTRLEN]{};
  if (a.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
    inet_ntop(AF_INET, &v4->sin_addr, buf, sizeof buf);
  } else {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
    inet_ntop(AF_INET6, &v6->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

std::uint16_t portOf(const sockaddr_storage& a) {
  return ntohs(a.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(&a)->sin_port
                                      : reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port);
}

// A UDP socket of a test host, made in its namespace; the address each datagram came
// to is asked for.
class Socket {
 public:
  Socket(const std::string& ns, bool ipv6, const std::string& address, std::uint16_t port) {
    InNamespace inside(ns);
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    const int big = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    const platform::SocketAddress at =
        ipv6 ? ipv6Address(address, port) : testsupport::ipv4(address.c_str(), port);
    if (ipv6) {
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
      const int off = 0;
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      ::setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    } else {
      ::setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    }
    bound_ = ::bind(fd_, at.data(), at.size()) == 0;
  }
  ~Socket() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool ok() const { return fd_ >= 0 && bound_; }
  int fd() const { return fd_; }
  std::uint16_t port() const {
    sockaddr_storage a{};
    socklen_t size = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size);
    return portOf(a);
  }

  bool sendTo(const sockaddr_storage& to, socklen_t size, const std::string& payload) const {
    return ::sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                    size) == static_cast<ssize_t>(payload.size());
  }

  struct Received {
    std::string payload;
    sockaddr_storage from{};
    socklen_t fromSize = 0;
    std::string to;  // the local address it came to
  };
  // One datagram, if one is there within wait.
  std::optional<Received> receive(std::chrono::milliseconds wait) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) {
      return std::nullopt;
    }
    Received r;
    std::vector<char> buf(70000);
    char control[256];
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_name = &r.from;
    msg.msg_namelen = sizeof r.from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
    if (n < 0) {
      return std::nullopt;
    }
    r.payload.assign(buf.data(), static_cast<std::size_t>(n));
    r.fromSize = msg.msg_namelen;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      char text[INET6_ADDRSTRLEN]{};
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        inet_ntop(AF_INET, &info.ipi_addr, text, sizeof text);
        r.to = text;
      } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
        in6_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        inet_ntop(AF_INET6, &info.ipi6_addr, text, sizeof text);
        r.to = text;
      }
    }
    return r;
  }

 private:
  static platform::SocketAddress ipv6Address(const std::string& text, std::uint16_t port) {
    return testsupport::ipv6(text.c_str(), port);
  }
  int fd_ = -1;
  bool bound_ = false;
};

sockaddr_storage addressOf(bool ipv6, const char* text, std::uint16_t port, socklen_t& size) {
  sockaddr_storage ss{};
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, text, &a->sin6_addr);
    size = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, text, &a->sin_addr);
    size = sizeof *a;
  }
  return ss;
}

// Every frame that arrives at a device of a namespace, kept in the socket's queue and
// read when asked: the header fields of each UDP datagram (its first fragment) as it
// came, with the port at the receiving end.
class Capture {
 public:
  Capture(const std::string& ns, const std::string& device) {
    InNamespace inside(ns);
    fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL));
    const int big = 32 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_ALL);
    at.sll_ifindex = static_cast<int>(if_nametoindex(device.c_str()));
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  }
  ~Capture() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  bool ok() const { return fd_ >= 0 && bound_; }

  struct Seen {
    std::uint16_t sport = 0, dport = 0;
    std::string fields;
  };
  // What arrived since the last call.
  std::vector<Seen> take() {
    std::vector<Seen> out;
    std::vector<std::uint8_t> buf(70000);
    for (;;) {
      sockaddr_ll from{};
      socklen_t size = sizeof from;
      const ssize_t n =
          ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &size);
      if (n < 0) {
        break;
      }
      if (from.sll_pkttype == PACKET_OUTGOING) {
        continue;
      }
      if (auto s = parse(Bytes(buf.begin(), buf.begin() + n))) {
        out.push_back(*s);
      }
    }
    return out;
  }

 private:
  static std::optional<Seen> parse(const Bytes& f) {
    std::size_t at = 12;
    std::string tag;
    if (f.size() < 14) {
      return std::nullopt;
    }
    std::uint16_t type = static_cast<std::uint16_t>(f[at] << 8 | f[at + 1]);
    if (type == 0x8100 || type == 0x88a8) {
      tag = "tagged ";
      at += 4;
      type = static_cast<std::uint16_t>(f[at] << 8 | f[at + 1]);
    }
    at += 2;
    std::ostringstream s;
    std::size_t udp = 0;
    if (type == 0x0800 && f.size() >= at + 20) {
      const std::uint16_t frag = static_cast<std::uint16_t>(f[at + 6] << 8 | f[at + 7]);
      if (f[at + 9] != 17 || (frag & 0x1fff) != 0) {
        return std::nullopt;
      }
      s << tag << "ttl " << int{f[at + 8]} << " tos " << int{f[at + 1]} << " df "
        << ((frag & 0x4000) ? 1 : 0) << ((frag & 0x2000) ? " fragmented" : "");
      udp = at + (f[at] & 0x0f) * 4u;
    } else if (type == 0x86dd && f.size() >= at + 40) {
      const std::uint32_t word =
          static_cast<std::uint32_t>(f[at] << 24 | f[at + 1] << 16 | f[at + 2] << 8 | f[at + 3]);
      std::uint8_t next = f[at + 6];
      udp = at + 40;
      std::string fragmented;
      if (next == 44 && f.size() >= udp + 8) {
        if ((f[udp + 2] << 8 | (f[udp + 3] & 0xf8)) != 0) {
          return std::nullopt;
        }
        fragmented = " fragmented";
        next = f[udp];
        udp += 8;
      }
      if (next != 17) {
        return std::nullopt;
      }
      s << tag << "hop limit " << int{f[at + 7]} << " class " << (word >> 20 & 0xff)
        << ((word & 0xfffff) != 0 ? " flow label" : " no flow label") << fragmented;
    } else {
      return std::nullopt;
    }
    if (f.size() < udp + 8) {
      return std::nullopt;
    }
    Seen seen;
    seen.sport = static_cast<std::uint16_t>(f[udp] << 8 | f[udp + 1]);
    seen.dport = static_cast<std::uint16_t>(f[udp + 2] << 8 | f[udp + 3]);
    seen.fields = s.str();
    return seen;
  }

  int fd_ = -1;
  bool bound_ = false;
};

// What one run gave, per client, in order.
struct Record {
  bool kernelCarried = false;  // the kernel's fast path ran and carried datagrams
  bool fastPathShown = false;  // the metrics page has the kernel's family
  std::vector<std::string> atUpstream[kClients];
  std::vector<std::string> atClient[kClients];
  std::vector<std::string> fieldsAtUpstream[kClients];
  std::vector<std::string> fieldsAtClient[kClients];
  std::vector<std::string> atUpstreamUnknown;      // of sessions not known yet by their port
  std::map<std::string, std::uint64_t> lifetimes;  // metrics of the sessions
  std::map<std::string, int> lines;                // the relay's lines, figures masked
  std::string log;
};

class Exchange;

// A row: what it does to the host and which frames it adds.
struct Row {
  std::string name;
  // Before the relay starts, in its namespace's shell.
  std::vector<std::string> before;
  // Once the sessions are open, before the datagrams of the rounds.
  std::function<void(Exchange&)> change = [](Exchange&) {};
  // Between a client's datagrams of the rounds: hostile frames.
  std::function<void(Exchange&, int client, int n)> between = [](Exchange&, int, int) {};
  // Twice a second while the sessions fall silent: what would keep one open.
  std::function<void(Exchange&, int n)> whileSilent = [](Exchange&, int) {};
  // The client sockets' own header fields.
  int clientTos = -1;
  bool clientDfOff = false;
  bool clientFlowLabelOff = false;
  std::vector<std::size_t> sizes;  // empty: the default, 0 to the largest
  // The upstream's families the row runs with, each a row of its own: the kernel
  // carries a session whose two sides are of one family (the others' datagrams pass
  // the sockets in both runs).
  std::vector<bool> upstreamsV6 = {false, true};
  bool v6Upstream = false;
  // A difference known and not yet mended: the row is skipped, saying so.
  std::string open;
  // The host is made so that the kernel is to carry nothing: the sockets carry it all.
  bool socketsAlone = false;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

std::string maskFigures(const std::string& line) {
  std::string out;
  bool inFigure = false;
  for (char ch : line) {
    const bool digit = ch >= '0' && ch <= '9';
    if (digit && !inFigure) {
      out += '#';
    } else if (!digit) {
      out += ch;
    }
    inFigure = digit;
  }
  return out;
}

// One run of the exchange on a test network of its own.
class Exchange {
 public:
  Exchange(const Row& row, bool fastPath) : row_(row), fastPath_(fastPath) {}

  Topology net;
  std::unique_ptr<RelayProcess> relay;
  std::vector<std::unique_ptr<Socket>> clients;
  std::unique_ptr<Socket> upstream;
  std::unique_ptr<FrameSender> onClientLink, onUpstreamLink;
  std::unique_ptr<Capture> atUpstreamLink, atClientLink;
  std::uint8_t vr1Mac[6]{}, vr2Mac[6]{}, vcMac[6]{}, vuMac[6]{};
  std::map<std::uint16_t, int> sessionPorts;          // the upstream's view: port -> client
  std::map<int, std::vector<std::uint16_t>> portsOf;  // client -> its sessions' ports
  Record record;

  // A session datagram of client as a frame arriving at the relay from the client.
  Frame fromClient(int client, const std::string& payload) const {
    const bool v6 = isIpv6(client);
    Frame f;
    f.ipv6 = v6;
    std::memcpy(f.dmac, vr1Mac, 6);
    std::memcpy(f.smac, vcMac, 6);
    f.saddr = testsupport::addressBytes(v6, clientAddress(client));
    f.daddr = testsupport::addressBytes(v6, relayAddress(v6));
    f.sport = clients[static_cast<std::size_t>(client)]->port();
    f.dport = kRelayPort;
    f.payload.assign(payload.begin(), payload.end());
    return f;
  }
  // A reply of client's session as a frame arriving at the relay from the upstream.
  std::optional<Frame> fromUpstream(int client, const std::string& payload) const {
    const auto p = portsOf.find(client);
    if (p == portsOf.end() || p->second.empty()) {
      return std::nullopt;
    }
    const bool v6 = isIpv6(client);
    Frame f;
    f.ipv6 = v6;
    std::memcpy(f.dmac, vr2Mac, 6);
    std::memcpy(f.smac, vuMac, 6);
    f.saddr = testsupport::addressBytes(v6, upstreamAddress(v6));
    f.daddr = testsupport::addressBytes(v6, relayUpstreamSide(v6));
    f.sport = 1000;
    f.dport = p->second.back();
    f.payload.assign(payload.begin(), payload.end());
    return f;
  }
  // The client of the upstream's family whose session the kernel carries.
  int carriedClient(int i) const { return (row_.v6Upstream ? kClientsPerFamily : 0) + i; }

  // A shell command line run in a namespace; its exit status.
  int shell(const std::string& ns, const std::string& command) const {
    std::string quoted = "'";
    for (char ch : command) {
      quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    }
    return net.exec(ns, "sh -c " + quoted + "'");
  }
  void relayShell(const std::string& command) const {
    EXPECT_EQ(shell(net.relay(), command), 0) << command;
  }

  std::string metricsPage() const {
    return testsupport::shOutput("ip netns exec " + net.relay() +
                                 " curl -s --max-time 2 http://127.0.0.1:9100/metrics");
  }

  void go() {
    ASSERT_NO_FATAL_FAILURE(setUp());
    const std::vector<std::size_t> sizes =
        row_.sizes.empty() ? std::vector<std::size_t>{0, 1, 64, 1000, 1472, 1473, 9000, 65507}
                           : row_.sizes;
    // The sessions open, and move into the kernel where it carries them (from a
    // client's third datagram on).
    int n = 0;
    for (; n < 3; ++n) {
      for (int c = 0; c < kClients; ++c) {
        send(c, payloadOf('c', c, n, 100));
      }
      exchange(kClients);
    }
    row_.change(*this);
    for (int round = 0; round < 2; ++round) {
      for (std::size_t size : sizes) {
        int sent = 0;
        for (int c = 0; c < kClients; ++c) {
          const std::size_t largest = isIpv6(c) ? 65527 : 65507;
          row_.between(*this, c, n);
          if (send(c, payloadOf('c', c, n, std::min(size, largest)))) {
            ++sent;
          }
        }
        ++n;
        // One size at a time: no socket's queue overflows on either path.
        exchange(sent);
      }
    }
    exchange(1);  // what came late
    // Every session ends by silence: Timeout 2 s, swept each second; 6 s for a loaded
    // machine.
    for (int i = 0; i < 12; ++i) {
      row_.whileSilent(*this, n + i);
      std::this_thread::sleep_for(500ms);
    }
    takeLifetimes();
    record.log = relay->log();
    for (const std::string& line : relay->logMessages()) {
      ++record.lines[maskFigures(line)];
    }
  }

 private:
  void setUp() {
    ASSERT_EQ(shell(net.relay(),
                    "ip -6 addr add fe80::1/64 dev vr1 nodad && ip -6 addr add "
                    "fe80::1/64 dev vr2 nodad"),
              0);
    ASSERT_EQ(net.exec(net.client(), "ip -6 addr add fe80::2/64 dev vc nodad"), 0);
    ASSERT_EQ(net.exec(net.upstream(), "ip -6 addr add fe80::3/64 dev vu nodad"), 0);
    if (!fastPath_) {
      relayShell("sysctl -qw net.ipv4.conf.lo.forwarding=0 net.ipv6.conf.lo.forwarding=0");
    }
    for (const std::string& cmd : row_.before) {
      relayShell(cmd);
    }
    testsupport::linkAddressOf(net.relay(), "vr1", vr1Mac);
    testsupport::linkAddressOf(net.relay(), "vr2", vr2Mac);
    testsupport::linkAddressOf(net.client(), "vc", vcMac);
    testsupport::linkAddressOf(net.upstream(), "vu", vuMac);
    net.setRelayHosts({std::string(row_.v6Upstream ? "fd77:2::2 " : "10.77.2.2 ") + kShortHost});
    relay = std::make_unique<RelayProcess>(net.relay(), kFastMetricsBinary);
    relay->waitUntilListening(net.relay());
    for (int i = 0; i < 50 && metricsPage().empty(); ++i) {
      std::this_thread::sleep_for(100ms);
    }
    upstream = std::make_unique<Socket>(net.upstream(), true, "::", 1000);
    ASSERT_TRUE(upstream->ok());
    for (int c = 0; c < kClients; ++c) {
      auto s = std::make_unique<Socket>(net.client(), isIpv6(c), clientAddress(c), 0);
      ASSERT_TRUE(s->ok());
      if (row_.clientTos >= 0) {
        const int tos = row_.clientTos;
        ::setsockopt(s->fd(), isIpv6(c) ? IPPROTO_IPV6 : IPPROTO_IP,
                     isIpv6(c) ? IPV6_TCLASS : IP_TOS, &tos, sizeof tos);
      }
      if (row_.clientDfOff && !isIpv6(c)) {
        const int dont = IP_PMTUDISC_DONT;
        ::setsockopt(s->fd(), IPPROTO_IP, IP_MTU_DISCOVER, &dont, sizeof dont);
      }
      if (row_.clientFlowLabelOff && isIpv6(c)) {
        const int off = 0;
        ::setsockopt(s->fd(), IPPROTO_IPV6, IPV6_AUTOFLOWLABEL, &off, sizeof off);
      }
      clients.push_back(std::move(s));
    }
    onClientLink = std::make_unique<FrameSender>(net.client(), "vc");
    onUpstreamLink = std::make_unique<FrameSender>(net.upstream(), "vu");
    atUpstreamLink = std::make_unique<Capture>(net.upstream(), "vu");
    atClientLink = std::make_unique<Capture>(net.client(), "vc");
    ASSERT_TRUE(onClientLink->ok() && onUpstreamLink->ok() && atUpstreamLink->ok() &&
                atClientLink->ok());
  }

  bool send(int client, const std::string& payload) const {
    socklen_t size = 0;
    const sockaddr_storage to =
        addressOf(isIpv6(client), relayAddress(isIpv6(client)), kRelayPort, size);
    return clients[static_cast<std::size_t>(client)]->sendTo(to, size, payload);
  }

  // The upstream takes what comes (expected: how many were sent), echoing each at once;
  // then the clients take the replies. Each waits until all came or nothing came for a
  // while (bounded): what comes later is taken by the next exchange, in its place in
  // each client's order.
  void exchange(int expected) {
    int echoed = 0;
    int echoedTo[kClients]{};
    const auto until = Clock::now() + 10s;
    auto lastArrival = Clock::now();
    while (Clock::now() < until &&
           Clock::now() - lastArrival < (echoed < expected ? 400ms : 50ms)) {
      auto d = upstream->receive(20ms);
      if (!d) {
        continue;
      }
      lastArrival = Clock::now();
      ++echoed;
      if (auto c = atUpstream(*d)) {
        ++echoedTo[*c];
      }
      upstream->sendTo(d->from, d->fromSize, d->payload);
    }
    takeHeaders(*atUpstreamLink, true);
    for (int c = 0; c < kClients; ++c) {
      const auto clientUntil = Clock::now() + 5s;
      auto last = Clock::now();
      int got = 0;
      while (Clock::now() < clientUntil &&
             Clock::now() - last < (got < echoedTo[c] ? 400ms : 20ms)) {
        auto d = clients[static_cast<std::size_t>(c)]->receive(10ms);
        if (!d) {
          continue;
        }
        last = Clock::now();
        ++got;
        record.atClient[c].push_back("from " + textOf(d->from) + ":" +
                                     std::to_string(portOf(d->from)) + " " + describe(d->payload));
      }
    }
    takeHeaders(*atClientLink, false);
  }

  // The client whose session a datagram at the upstream is of.
  std::optional<int> atUpstream(const Socket::Received& d) {
    const std::uint16_t port = portOf(d.from);
    auto known = sessionPorts.find(port);
    std::optional<int> client;
    if (known != sessionPorts.end()) {
      client = known->second;
    } else if ((client = clientOf(d.payload))) {
      sessionPorts[port] = *client;
      portsOf[*client].push_back(port);
    }
    if (!client) {
      // A session opened by a datagram too short to name its client (sizes 0 to 2):
      // kept apart, in order, and known by its port from its first named datagram on.
      record.atUpstreamUnknown.push_back("from " + textOf(d.from) + " to " + d.to + " " +
                                         describe(d.payload));
      return std::nullopt;
    }
    const auto& ports = portsOf[*client];
    const auto nth = std::find(ports.begin(), ports.end(), port) - ports.begin();
    record.atUpstream[*client].push_back("from " + textOf(d.from) + " port " + std::to_string(nth) +
                                         " to " + d.to + " " + describe(d.payload));
    return client;
  }

  void takeHeaders(Capture& capture, bool toUpstream) {
    for (const Capture::Seen& s : capture.take()) {
      if (toUpstream) {
        const auto known = sessionPorts.find(s.sport);
        if (s.dport == 1000 && known != sessionPorts.end()) {
          record.fieldsAtUpstream[known->second].push_back(s.fields);
        }
      } else {
        for (int c = 0; c < kClients; ++c) {
          if (clients[static_cast<std::size_t>(c)]->port() == s.dport && s.sport == kRelayPort) {
            record.fieldsAtClient[c].push_back(s.fields);
          }
        }
      }
    }
  }

  void takeLifetimes() {
    const std::string page = metricsPage();
    std::istringstream lines(page);
    for (std::string line; std::getline(lines, line);) {
      const auto space = line.rfind(' ');
      if (line.starts_with("#") || space == std::string::npos) {
        continue;
      }
      const std::string sample = line.substr(0, space);
      const auto value = static_cast<std::uint64_t>(std::stod(line.substr(space + 1)));
      if (sample.starts_with("udp_relay_kernel_datagrams_total")) {
        record.fastPathShown = true;
        record.kernelCarried = record.kernelCarried || value > 0;
      } else if (sample.find("client_silence") != std::string::npos ||
                 sample.find("upstream_silence") != std::string::npos) {
        // Which silence ends a session whose two sides fell silent a round trip apart
        // is a race between the sweep's tick and the reader's deadline: one count.
        record.lifetimes["udp_relay_sessions_ended_total{cause=silence}"] += value;
      } else if (sample.starts_with("udp_relay_sessions_ended_total") ||
                 sample == "udp_relay_sessions_opened_total" ||
                 sample == "udp_relay_sessions_open") {
        record.lifetimes[sample] = value;
      }
    }
  }

  const Row& row_;
  bool fastPath_;
};

// The first place where two sequences differ, and what each has there.
std::string firstDifference(const std::vector<std::string>& socketPath,
                            const std::vector<std::string>& fastPath) {
  std::size_t i = 0;
  while (i < socketPath.size() && i < fastPath.size() && socketPath[i] == fastPath[i]) {
    ++i;
  }
  if (i == socketPath.size() && i == fastPath.size()) {
    return "";
  }
  std::ostringstream s;
  s << socketPath.size() << " on the socket path, " << fastPath.size()
    << " with the fast path; first difference at " << i
    << ":\n  socket path: " << (i < socketPath.size() ? socketPath[i] : "(none)")
    << "\n  fast path:   " << (i < fastPath.size() ? fastPath[i] : "(none)");
  return s.str();
}

std::string joinedLines(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& l : lines) {
    all += "  " + l + "\n";
  }
  return all;
}

class DifferentialTest : public ::testing::TestWithParam<Row> {};

TEST_P(DifferentialTest, FastPathGivesWhatTheSocketsGive) {
  const Row& row = GetParam();
  if (!row.open.empty()) {
    GTEST_SKIP() << "a difference known, not yet mended: " << row.open;
  }
  Record socketPath, fastPath;
  {
    Exchange run(row, false);
    ASSERT_NO_FATAL_FAILURE(run.go());
    socketPath = run.record;
  }
  {
    Exchange run(row, true);
    ASSERT_NO_FATAL_FAILURE(run.go());
    fastPath = run.record;
  }
  ASSERT_FALSE(socketPath.kernelCarried) << "the kernel carried with forwarding off on loopback";
  ASSERT_TRUE(fastPath.fastPathShown) << "the relay ran without the kernel's fast path";
  if (row.socketsAlone) {
    EXPECT_FALSE(fastPath.kernelCarried) << "the kernel carried what it cannot know the fields of";
  } else {
    EXPECT_TRUE(fastPath.kernelCarried) << "the kernel carried nothing: nothing was compared";
  }
  std::size_t compared = 0;
  for (int c = 0; c < kClients; ++c) {
    compared += socketPath.atUpstream[c].size() + socketPath.atClient[c].size();
  }
  std::cout << compared << " datagrams on the socket path, compared\n";
  for (int c = 0; c < kClients; ++c) {
    const std::string who = "client " + std::to_string(c) + (isIpv6(c) ? " (IPv6)" : " (IPv4)");
    EXPECT_EQ(firstDifference(socketPath.atUpstream[c], fastPath.atUpstream[c]), "")
        << "at the upstream, from " << who;
    EXPECT_EQ(firstDifference(socketPath.atClient[c], fastPath.atClient[c]), "") << "at " << who;
    EXPECT_EQ(firstDifference(socketPath.fieldsAtUpstream[c], fastPath.fieldsAtUpstream[c]), "")
        << "header fields at the upstream, from " << who << "; socket path:\n"
        << joinedLines(socketPath.fieldsAtUpstream[c]) << "fast path:\n"
        << joinedLines(fastPath.fieldsAtUpstream[c]);
    EXPECT_EQ(firstDifference(socketPath.fieldsAtClient[c], fastPath.fieldsAtClient[c]), "")
        << "header fields at " << who;
  }
  EXPECT_EQ(firstDifference(socketPath.atUpstreamUnknown, fastPath.atUpstreamUnknown), "")
      << "at the upstream, of sessions opened by a datagram that names no client";
  EXPECT_EQ(socketPath.lifetimes, fastPath.lifetimes) << "the sessions' lifetimes (metrics)";
  EXPECT_EQ(socketPath.lines, fastPath.lines) << "the relay's lines; socket path:\n"
                                              << socketPath.log << "fast path:\n"
                                              << fastPath.log;
}

// Hostile frames between a client's datagrams, of the client's session.
void forgedOnClientLink(Exchange& r, int c, int n, const std::function<void(Frame&)>& change) {
  Frame f = r.fromClient(c, payloadOf('x', c, n, 80));
  change(f);
  EXPECT_TRUE(r.onClientLink->send(f.bytes()));
}
void forgedOnUpstreamLink(Exchange& r, int c, int n, const std::function<void(Frame&)>& change) {
  if (auto f = r.fromUpstream(c, payloadOf('x', c, n, 80))) {
    change(*f);
    EXPECT_TRUE(r.onUpstreamLink->send(f->bytes()));
  }
}
void bothWays(Exchange& r, int c, int n, const std::function<void(Frame&)>& change) {
  forgedOnClientLink(r, c, n, change);
  forgedOnUpstreamLink(r, c, n, change);
}

std::string clientRule(Exchange& r, int c, const std::string& hook, const std::string& match) {
  const bool v6 = isIpv6(c);
  const std::string port = std::to_string(r.clients[static_cast<std::size_t>(c)]->port());
  return "nft add table inet differential && nft add chain inet differential " + hook +
         " '{ type filter hook " + hook + " priority 0; }' && nft add rule inet differential " +
         hook + " " + (v6 ? "ip6 " : "ip ") + match + " " + clientAddress(c) + " udp " +
         (hook == "input" ? "sport " : "dport ") + port + " drop";
}

std::vector<Row> rows() {
  using F = Frame&;
  static const std::uint8_t other[6] = {0x02, 0, 0, 0, 0x99, 0x99};
  std::vector<Row> r;
  auto add = [&r](const std::string& name) -> Row& {
    r.emplace_back();
    r.back().name = name;
    return r.back();
  };
  auto hostile = [&add](const std::string& name,
                        std::function<void(Exchange&, int, int)> f) -> Row& {
    Row& row = add(name);
    row.between = std::move(f);
    return row;
  };
  add("many_clients_sizes_0_to_the_largest");
  hostile("forged_source_on_the_clients_link",
          [](Exchange& run, int c, int n) { forgedOnClientLink(run, c, n, [](F) {}); });
  hostile("another_hosts_frames", [](Exchange& run, int c, int n) {
    bothWays(run, c, n, [](F f) { std::memcpy(f.dmac, other, 6); });
  });
  hostile("vlan_tagged_frames", [](Exchange& run, int c, int n) {
    bothWays(run, c, n, [](F f) {
      f.vlanTpid = 0x8100;
      f.vlanTci = 100;
    });
  });
  hostile("priority_tagged_frames", [](Exchange& run, int c, int n) {
    bothWays(run, c, n, [](F f) {
      f.vlanTpid = 0x8100;
      f.vlanTci = 0;
    });
  });
  {
    // Wrong checksums between the datagrams, and from a silent session's client's
    // endpoint (and its upstream's), which keep no session open.
    Row& row = add("wrong_udp_checksums");
    row.between = [](Exchange& run, int c, int n) {
      bothWays(run, c, n, [](F f) { f.udpChecksumFlip = 0x0101; });
    };
    row.whileSilent = [](Exchange& run, int n) {
      for (int c : {0, kClientsPerFamily}) {
        bothWays(run, c, n, [](F f) { f.udpChecksumFlip = 0x0101; });
      }
    };
  }
  hostile("wrong_ipv4_header_checksums", [](Exchange& run, int c, int n) {
    if (!isIpv6(c)) {
      bothWays(run, c, n, [](F f) { f.ipChecksumFlip = 0x0100; });
    }
  }).upstreamsV6 = {false};
  hostile("ipv6_extension_headers", [](Exchange& run, int c, int n) {
    if (isIpv6(c)) {
      bothWays(run, c, n, [](F f) { f.extensions = {{60, {0, 0, 1, 4, 0, 0, 0, 0}}}; });
    }
  }).upstreamsV6 = {true};
  hostile("ipv4_first_fragments", [](Exchange& run, int c, int n) {
    if (!isIpv6(c)) {
      bothWays(run, c, n, [n](F f) {
        f.fragment = 0x2000;
        f.id = static_cast<std::uint16_t>(n);
      });
    }
  }).upstreamsV6 = {false};
  {
    // The path narrows beyond the relay's link: the route says so, as a router's would.
    Row& row = add("route_mtu_narrower_beyond");
    row.change = [](Exchange& run) {
      EXPECT_EQ(run.shell(run.net.upstream(), "ip link set vu mtu 1280"), 0);
      run.relayShell(
          "ip route replace 10.77.2.0/24 dev vr2 mtu 1280 && "
          "ip -6 route replace fd77:2::/64 dev vr2 mtu 1280");
    };
    row.sizes = {0, 100, 1000, 1232, 1252, 1300, 1400, 1472, 3000};
  }
  // A ban of one client of each family while its session runs, on input. The kernel
  // carries a live session's datagrams past a new rule for one recheck period at most
  // (the README's bound): the exchange goes on once that has passed, within the
  // sessions' Timeout.
  const auto pastTheRecheck = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); };
  add("nftables_drops_a_client").change = [pastTheRecheck](Exchange& run) {
    run.relayShell(clientRule(run, 0, "input", "saddr"));
    run.relayShell(clientRule(run, kClientsPerFamily, "input", "saddr"));
    pastTheRecheck();
  };
  // A rule dropping one client's replies, on output.
  add("nftables_drops_a_clients_replies").change = [pastTheRecheck](Exchange& run) {
    run.relayShell(clientRule(run, run.carriedClient(1), "output", "daddr"));
    pastTheRecheck();
  };
  {
    // Reverse-path filtering: a live client's address and port arriving on the
    // upstream's link, and the upstream's address arriving on the client's link.
    Row& row = add("rp_filter_forged_source_on_the_wrong_link");
    row.upstreamsV6 = {false};  // reverse-path filtering is IPv4's
    // Early demux off: with it, the stack gives a datagram to a connected socket that
    // has received before by the route cached in the socket, skipping the reverse-path
    // check (the socket path's session sockets have received replies; the fast path's
    // have not, whose replies the kernel carried).
    row.before = {
        "sysctl -qw net.ipv4.conf.all.rp_filter=1 net.ipv4.conf.vr1.rp_filter=1 "
        "net.ipv4.conf.vr2.rp_filter=1 net.ipv4.udp_early_demux=0"};
    row.between = [](Exchange& run, int c, int n) {
      if (isIpv6(c)) {
        return;
      }
      Frame f = run.fromClient(c, payloadOf('x', c, n, 80));
      std::memcpy(f.dmac, run.vr2Mac, 6);
      std::memcpy(f.smac, run.vuMac, 6);
      EXPECT_TRUE(run.onUpstreamLink->send(f.bytes()));
      if (auto g = run.fromUpstream(c, payloadOf('x', c, n + 1000, 80))) {
        std::memcpy(g->dmac, run.vr1Mac, 6);
        std::memcpy(g->smac, run.vcMac, 6);
        EXPECT_TRUE(run.onClientLink->send(g->bytes()));
      }
    };
  }
  {
    // The address the clients send to goes away (a virtual address failed over); the
    // link keeps another, so that its route stays.
    Row& row = add("relay_address_removed");
    row.before = {
        "sysctl -qw net.ipv4.conf.vr1.promote_secondaries=1 && ip addr add 10.77.1.3/24 dev "
        "vr1 && ip addr add fd77:1::3/64 dev vr1 nodad"};
    row.change = [](Exchange& run) {
      run.relayShell("ip addr del 10.77.1.1/24 dev vr1 && ip addr del fd77:1::1/64 dev vr1");
    };
  }
  {
    // What the relay's sockets send, whatever the client's datagram came with: the
    // host's own TTL and hop limit, TOS 0, DF, the socket's flow label.
    Row& row = add("header_fields_the_relay_owns");
    row.before = {
        "sysctl -qw net.ipv4.ip_default_ttl=77 net.ipv6.conf.all.hop_limit=55 "
        "net.ipv6.conf.vr1.hop_limit=55 net.ipv6.conf.vr2.hop_limit=55"};
    row.clientTos = 0xb9;
    row.clientDfOff = true;
    row.clientFlowLabelOff = true;
    row.sizes = {0, 100, 1000, 1400};
  }
  {
    // Neither the socket nor the program's route lookup tells a route's own hop limit:
    // the sockets carry what such routes lead to.
    Row& row = add("route_hoplimit");
    row.socketsAlone = true;
    row.before = {
        "ip route replace 10.77.2.0/24 dev vr2 hoplimit 20 && ip -6 route replace fd77:2::/64 "
        "dev vr2 hoplimit 20 && ip route replace 10.77.1.0/24 dev vr1 hoplimit 21 && ip -6 "
        "route replace fd77:1::/64 dev vr1 hoplimit 21"};
    row.sizes = {0, 100, 1000};
  }
  {
    // The upstream's device has an IPv6 hop limit of its own, the clients' has none:
    // the replies leave with the host's default.
    Row& row = add("device_hop_limit_upstream_side");
    row.upstreamsV6 = {true};
    row.before = {"sysctl -qw net.ipv6.conf.vr2.hop_limit=50"};
    row.sizes = {0, 100, 1000};
  }
  // Each row once per family of the upstream it is for.
  std::vector<Row> each;
  for (const Row& row : r) {
    for (bool v6 : row.upstreamsV6) {
      each.push_back(row);
      each.back().v6Upstream = v6;
      each.back().name += v6 ? "_upstream_v6" : "_upstream_v4";
    }
  }
  return each;
}

// More hostile frames and more changes of the host under the sessions, one row each
// (suite Attack). Rows where the fast path still differs from the sockets: more IPv6
// extension headers than the program looks behind (a datagram goes up without holding
// its direction: the next one overtakes it), a route's own hop limit (IPv4), a changed
// ip_default_ttl (not followed), an upstream-side device's own IPv6 hop limit (given to
// the replies), and netfilter rules that change what leaves (DSCP set on output, source
// NAT on postrouting), which carried datagrams never meet.
// A frame sent as it is, made from a session's frame and then changed byte by byte
// (padding after the datagram, a frame cut short).
void rawOnClientLink(Exchange& r, int c, int n, const std::function<void(Frame&)>& change,
                     const std::function<void(Bytes&)>& raw) {
  Frame f = r.fromClient(c, payloadOf('x', c, n, 80));
  change(f);
  Bytes b = f.bytes();
  raw(b);
  EXPECT_TRUE(r.onClientLink->send(b));
}
void rawOnUpstreamLink(Exchange& r, int c, int n, const std::function<void(Frame&)>& change,
                       const std::function<void(Bytes&)>& raw) {
  if (auto f = r.fromUpstream(c, payloadOf('x', c, n, 80))) {
    change(*f);
    Bytes b = f->bytes();
    raw(b);
    EXPECT_TRUE(r.onUpstreamLink->send(b));
  }
}

// A change of the relay's host made while the rounds run: at the n-th datagram of the
// rounds (before client 0's), and undone at a later one (empty: kept).
std::function<void(Exchange&, int, int)> whileRunning(const std::string& apply, int at,
                                                      const std::string& undo = "",
                                                      int undoAt = 0) {
  return [apply, at, undo, undoAt](Exchange& run, int c, int n) {
    if (c != 0) {
      return;
    }
    if (n == at) {
      run.relayShell(apply);
    } else if (!undo.empty() && n == undoAt) {
      run.relayShell(undo);
    }
  };
}

std::vector<Row> attackRows() {
  using F = Frame&;
  std::vector<Row> r;
  auto add = [&r](const std::string& name, std::vector<bool> families) -> Row& {
    r.emplace_back();
    r.back().name = name;
    r.back().upstreamsV6 = std::move(families);
    return r.back();
  };
  auto hostile = [&add](const std::string& name, std::vector<bool> families,
                        std::function<void(Exchange&, int, int)> f) -> Row& {
    Row& row = add(name, std::move(families));
    row.between = std::move(f);
    row.sizes = {0, 100, 1000, 1472};
    return row;
  };
  const std::vector<bool> v4 = {false}, v6 = {true}, both = {false, true};
  hostile("ipv4_options", v4, [](Exchange& run, int c, int n) {
    if (!isIpv6(c)) {
      bothWays(run, c, n, [](F f) { f.ipOptions = {1, 1, 1, 0}; });
    }
  });
  hostile("ipv4_router_alert_option", v4, [](Exchange& run, int c, int n) {
    if (!isIpv6(c)) {
      bothWays(run, c, n, [](F f) { f.ipOptions = {148, 4, 0, 0}; });
    }
  });
  hostile("zero_udp_checksums", both, [](Exchange& run, int c, int n) {
    bothWays(run, c, n, [](F f) { f.noUdpChecksum = true; });
  });
  hostile("ttl_1", both,
          [](Exchange& run, int c, int n) { bothWays(run, c, n, [](F f) { f.ttl = 1; }); });
  hostile("ttl_0", both,
          [](Exchange& run, int c, int n) { bothWays(run, c, n, [](F f) { f.ttl = 0; }); });
  hostile("ipv6_atomic_fragments", v6, [](Exchange& run, int c, int n) {
    if (isIpv6(c)) {
      bothWays(run, c, n, [n](F f) {
        f.extensions = {{44, {0, 0, 0, 0, 0, 0, 0x12, static_cast<std::uint8_t>(n)}}};
      });
    }
  });
  hostile("ipv6_first_fragments", v6, [](Exchange& run, int c, int n) {
    if (isIpv6(c)) {
      bothWays(run, c, n, [n](F f) {
        f.extensions = {{44, {0, 0, 0, 1, 0, 0, 0x13, static_cast<std::uint8_t>(n)}}};
      });
    }
  });
  hostile("ipv6_hop_by_hop_routing_destination_chain", v6, [](Exchange& run, int c, int n) {
    if (isIpv6(c)) {
      bothWays(run, c, n, [](F f) {
        f.extensions = {{0, {0, 0, 1, 4, 0, 0, 0, 0}},
                        {43, {0, 0, 4, 0, 0, 0, 0, 0}},
                        {60, {0, 0, 1, 4, 0, 0, 0, 0}}};
      });
    }
  });
  hostile("ipv6_five_destination_options", v6, [](Exchange& run, int c, int n) {
    if (isIpv6(c)) {
      bothWays(run, c, n, [](F f) {
        f.extensions.assign(5, Extension{60, {0, 0, 1, 4, 0, 0, 0, 0}});
      });
    }
  });
  hostile("link_broadcast_frames", both, [](Exchange& run, int c, int n) {
    bothWays(run, c, n, [](F f) { std::memset(f.dmac, 0xff, 6); });
  });
  hostile("link_multicast_frames", both, [](Exchange& run, int c, int n) {
    bothWays(run, c, n, [](F f) {
      const std::uint8_t m[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
      const std::uint8_t m6[6] = {0x33, 0x33, 0x00, 0x00, 0x00, 0x01};
      std::memcpy(f.dmac, f.ipv6 ? m6 : m, 6);
    });
  });
  hostile("padded_frames", both, [](Exchange& run, int c, int n) {
    const auto pad = [](Bytes& b) { b.insert(b.end(), 24, 0xa5); };
    rawOnClientLink(
        run, c, n, [](F) {}, pad);
    rawOnUpstreamLink(
        run, c, n, [](F) {}, pad);
  });
  hostile("truncated_frames", both, [](Exchange& run, int c, int n) {
    const auto cut = [](Bytes& b) { b.resize(b.size() - 16); };
    rawOnClientLink(
        run, c, n, [](F) {}, cut);
    rawOnUpstreamLink(
        run, c, n, [](F) {}, cut);
  });
  hostile("udp_length_short", both, [](Exchange& run, int c, int n) {
    bothWays(run, c, n, [](F f) { f.udpLengthOff = -16; });
  });
  hostile("udp_length_long", both, [](Exchange& run, int c, int n) {
    bothWays(run, c, n, [](F f) { f.udpLengthOff = 16; });
  });
  hostile("ip_length_short", both, [](Exchange& run, int c, int n) {
    bothWays(run, c, n, [](F f) { f.ipLengthOff = -16; });
  });
  hostile("ip_length_long", both, [](Exchange& run, int c, int n) {
    bothWays(run, c, n, [](F f) { f.ipLengthOff = 16; });
  });
  hostile("reply_from_another_port", both, [](Exchange& run, int c, int n) {
    forgedOnUpstreamLink(run, c, n, [](F f) { f.sport = 1001; });
  });
  hostile("forged_source_on_the_wrong_link_rp_filter_0", v4, [](Exchange& run, int c, int n) {
    Frame f = run.fromClient(c, payloadOf('x', c, n, 80));
    std::memcpy(f.dmac, run.vr2Mac, 6);
    std::memcpy(f.smac, run.vuMac, 6);
    EXPECT_TRUE(run.onUpstreamLink->send(f.bytes()));
  });
  {
    Row& row = hostile("rp_filter_loose_forged_source_on_the_wrong_link", v4,
                       [](Exchange& run, int c, int n) {
                         Frame f = run.fromClient(c, payloadOf('x', c, n, 80));
                         std::memcpy(f.dmac, run.vr2Mac, 6);
                         std::memcpy(f.smac, run.vuMac, 6);
                         EXPECT_TRUE(run.onUpstreamLink->send(f.bytes()));
                       });
    row.before = {
        "sysctl -qw net.ipv4.conf.all.rp_filter=2 net.ipv4.conf.vr1.rp_filter=2 "
        "net.ipv4.conf.vr2.rp_filter=2"};
  }
  // Routes to the upstream replaced while the sessions run, then restored.
  for (const std::string kind : {"unreachable", "blackhole", "prohibit"}) {
    Row& row = add("upstream_route_" + kind, both);
    row.between = whileRunning(
        "ip route add " + kind + " 10.77.2.2/32 && ip -6 route add " + kind + " fd77:2::2/128", 6,
        "ip route del " + kind + " 10.77.2.2/32 && ip -6 route del " + kind + " fd77:2::2/128", 10);
    row.sizes = {0, 100, 1000, 1472};
  }
  {
    Row& row = add("client_route_unreachable", both);
    row.between = whileRunning(
        "ip route add unreachable 10.77.1.2/32 && ip -6 route add unreachable fd77:1::2/128", 6,
        "ip route del unreachable 10.77.1.2/32 && ip -6 route del unreachable fd77:1::2/128", 10);
    row.sizes = {0, 100, 1000, 1472};
  }
  {
    Row& row = add("relay_address_deleted_and_added_again", both);
    row.before = {
        "sysctl -qw net.ipv4.conf.vr1.promote_secondaries=1 && ip addr add 10.77.1.3/24 dev "
        "vr1 && ip addr add fd77:1::3/64 dev vr1 nodad"};
    row.between = whileRunning(
        "ip addr del 10.77.1.1/24 dev vr1 && ip addr del fd77:1::1/64 dev vr1", 6,
        "ip addr add 10.77.1.1/24 dev vr1 && ip addr add fd77:1::1/64 dev vr1 nodad", 10);
    row.sizes = {0, 100, 1000, 1472};
  }
  {
    Row& row = add("upstream_side_address_renumbered", both);
    row.between = whileRunning(
        "ip addr add 10.77.2.5/24 dev vr2 && ip addr add fd77:2::5/64 dev vr2 nodad && "
        "ip addr del 10.77.2.1/24 dev vr2 && ip addr del fd77:2::1/64 dev vr2",
        6);
    row.sizes = {0, 100, 1000, 1472};
  }
  {
    // The host's default TTL changed under the sessions, the rounds paced over about
    // 5 s: past the second and two sweeps within which the carried datagrams follow the
    // host's defaults. (IPv6's hop limit follows within that bound, which this row
    // cannot tell from a difference: IPv4 only.)
    Row& row = add("default_ttl_changed_then_paced", v4);
    row.change = [](Exchange& run) {
      run.relayShell(
          "sysctl -qw net.ipv4.ip_default_ttl=33 net.ipv6.conf.all.hop_limit=44 "
          "net.ipv6.conf.vr1.hop_limit=44 net.ipv6.conf.vr2.hop_limit=44");
    };
    row.between = [](Exchange&, int c, int) {
      if (c == 0) {
        std::this_thread::sleep_for(300ms);
      }
    };
    row.sizes = {0, 100, 1000, 1472, 0, 100, 1000, 1472};
  }
  {
    Row& row = add("device_mtu_narrowed", both);
    row.change = [](Exchange& run) {
      EXPECT_EQ(run.shell(run.net.upstream(), "ip link set vu mtu 1280"), 0);
      run.relayShell("ip link set vr2 mtu 1280");
    };
    row.sizes = {0, 100, 1000, 1232, 1252, 1300, 1400, 1472, 3000};
  }
  {
    Row& row = add("upstream_device_down_and_up", both);
    row.between = whileRunning("ip link set vr2 down", 6,
                               "ip link set vr2 up && ip -6 addr replace fd77:2::1/64 dev vr2 "
                               "nodad && ip -6 addr replace fe80::1/64 dev vr2 nodad",
                               8);
    row.sizes = {0, 100, 1000, 1472};
  }
  {
    Row& row = add("no_pmtu_discovery", v4);
    row.before = {"sysctl -qw net.ipv4.ip_no_pmtu_disc=1"};
    row.sizes = {0, 100, 1000, 1472};
  }
  {
    Row& row = add("no_auto_flow_labels", v6);
    row.before = {"sysctl -qw net.ipv6.auto_flowlabels=0"};
    row.sizes = {0, 100, 1000};
  }
  {
    // The route to the clients narrowed: the replies that are longer.
    Row& row = add("route_mtu_narrower_towards_the_clients", both);
    row.change = [](Exchange& run) {
      EXPECT_EQ(run.shell(run.net.client(), "ip link set vc mtu 1280"), 0);
      run.relayShell(
          "ip route replace 10.77.1.0/24 dev vr1 mtu 1280 && "
          "ip -6 route replace fd77:1::/64 dev vr1 mtu 1280");
    };
    row.sizes = {0, 100, 1000, 1252, 1300, 1400, 1472, 3000};
  }
  {
    // A rule that marks what leaves (DSCP), as a host's QoS policy does.
    Row& row = add("nftables_output_sets_dscp", both);
    row.before = {
        "nft add table inet mangle && nft add chain inet mangle out '{ type filter hook "
        "output priority 0; }' && nft add rule inet mangle out ip dscp set cs1 && nft add "
        "rule inet mangle out ip6 dscp set cs1"};
    row.sizes = {0, 100, 1000};
  }
  {
    // Source NAT towards the upstream (masquerade on the upstream's link).
    Row& row = add("nftables_snat_towards_the_upstream", both);
    row.before = {
        "ip addr add 10.77.2.9/24 dev vr2 && ip addr add fd77:2::9/64 dev vr2 nodad && nft add "
        "table inet nat && nft add chain inet nat post '{ type nat hook postrouting priority "
        "100; }' && nft add rule inet nat post oifname vr2 ip saddr 10.77.2.1 snat ip to "
        "10.77.2.9 && nft add rule inet nat post oifname vr2 ip6 saddr fd77:2::1 snat ip6 to "
        "fd77:2::9"};
    row.sizes = {0, 100, 1000};
  }
  std::vector<Row> each;
  for (const Row& row : r) {
    for (bool v : row.upstreamsV6) {
      each.push_back(row);
      each.back().v6Upstream = v;
      each.back().name += v ? "_upstream_v6" : "_upstream_v4";
    }
  }
  // Known differences, not yet mended (each to be turned on with its fix).
  const std::map<std::string, std::string> open = {
      {"default_ttl_changed_then_paced_upstream_v4",
       "a changed ip_default_ttl reaches carried datagrams only at the next look (a second "
       "and a sweep; sysctls give no notice), the sockets' at once"},
      {"nftables_output_sets_dscp_upstream_v4", "output rules that change fields are not met"},
      {"nftables_output_sets_dscp_upstream_v6", "output rules that change fields are not met"},
      {"nftables_snat_towards_the_upstream_upstream_v4", "source NAT on postrouting is not met"},
  };
  for (Row& row : each) {
    if (auto it = open.find(row.name); it != open.end()) {
      row.open = it->second;
    }
  }
  return each;
}

// The attack rows take about half an hour in all: run by hand, as CONTRIBUTING.md says
// (RELAY_ATTACK_ROWS=1), not in the test command's time.
std::vector<Row> attackRowsIfAsked() {
  const char* asked = std::getenv("RELAY_ATTACK_ROWS");
  return asked != nullptr && std::string(asked) == "1" ? attackRows() : std::vector<Row>{};
}

INSTANTIATE_TEST_SUITE_P(Attack, DifferentialTest, ::testing::ValuesIn(attackRowsIfAsked()),
                         [](const auto& p) { return p.param.name; });

INSTANTIATE_TEST_SUITE_P(Rows, DifferentialTest, ::testing::ValuesIn(rows()),
                         [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace e2e
