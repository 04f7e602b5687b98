#include "platform/udp_socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace platform {

namespace {

// Datagrams of one sendmmsg on a connected socket.
constexpr std::size_t kMaxSendMany = 64;
// What the listening sockets ask for as buffers: room for bursts of new clients while
// sessions are set up, and for a round's replies. Granted in full to a process with
// CAP_NET_ADMIN (SO_RCVBUFFORCE); otherwise capped by net.core.rmem_max / wmem_max.
constexpr int kListenBufferBytes = 8 << 20;
// What a session's upstream socket asks for as its receive buffer. A burst of replies
// waits there while its worker is busy or off its CPU: the default (208 KiB, 256
// replies of 64 bytes) cut bursts of 1,000 that the direct path carried whole
// (bench/run). Granted, 8 MiB: what the benchmark's clients hold. Only a limit: memory
// is taken per datagram queued, none per session.
// NOTE: the kernel doubles the value asked for, and caps what it takes at
// net.core.rmem_max unless the process has CAP_NET_ADMIN (SO_RCVBUFFORCE).
constexpr int kSessionReceiveBufferBytes = 4 << 20;

template <typename Call>
auto retryOnSignal(Call call) {
  for (;;) {
    auto r = call();
    if (r >= 0 || errno != EINTR) {
      return r;
    }
  }
}

bool setInt(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// A datagram socket with the options of every socket of the relay; -1 on failure, with
// err naming the call that failed.
int openSocket(int family, int flags, Error& err) {
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | flags, 0);
  if (fd < 0) {
    err = systemError("socket", errno);
    return -1;
  }
  if (family == AF_INET6 && !setInt(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0)) {
    err = systemError("setsockopt", errno);
    ::close(fd);
    return -1;
  }
  err = Error();
  return fd;
}

// The error of a socket operation, "<op> udp <where>: <call>: <message>", from err.
Error socketFailure(std::string_view op, std::string_view where, const Error& err) {
  return socketError(op, where, err.code(), err.text());
}

// Whether an IPv6 socket with IPv6-only off may bind the IPv4-mapped loopback address,
// that is, whether one IPv6 socket can take IPv4 datagrams too.
bool dualStackWorks() {
  Error err;
  const int fd = openSocket(AF_INET6, 0, err);
  if (fd < 0) {
    return false;
  }
  in6_addr mapped{};
  inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped);
  const SocketAddress probe = SocketAddress::ipv6(mapped, 0);
  const bool ok = ::bind(fd, probe.data(), probe.size()) == 0;
  ::close(fd);
  return ok;
}

bool ipv4Available() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  ::close(fd);
  return true;
}

// A session's receive buffer: in full where the process may, else up to rmem_max. Once
// refused, the privileged call is not tried again: one system call a session, not two.
// NOTE: without CAP_NET_ADMIN, SO_RCVBUFFORCE fails with EPERM.
void setSessionReceiveBuffer(int fd) {
  static std::atomic<bool> forceRefused{false};
  if (!forceRefused.load(std::memory_order_relaxed)) {
    if (setInt(fd, SOL_SOCKET, SO_RCVBUFFORCE, kSessionReceiveBufferBytes)) {
      return;
    }
    forceRefused.store(errno == EPERM, std::memory_order_relaxed);
  }
  setInt(fd, SOL_SOCKET, SO_RCVBUF, kSessionReceiveBufferBytes);
}

void setListenBuffers(int fd) {
  if (!setInt(fd, SOL_SOCKET, SO_RCVBUFFORCE, kListenBufferBytes)) {
    setInt(fd, SOL_SOCKET, SO_RCVBUF, kListenBufferBytes);
  }
  if (!setInt(fd, SOL_SOCKET, SO_SNDBUFFORCE, kListenBufferBytes)) {
    setInt(fd, SOL_SOCKET, SO_SNDBUF, kListenBufferBytes);
  }
}

// Makes the group pick a socket by the client's address and port alone, not by the
// kernel's hash of both ends: a client stays with one socket, and so with one session,
// even when it sends to several of the host's addresses. The index is taken modulo count
// of the group's first count sockets, so a socket that joins the group later gets none.
bool steerBySource(int fd, unsigned count) {
  // NOTE: a reuseport program sees the packet from past the UDP header: only loads
  // relative to the network header (SKF_NET_OFF) reach the headers.
  constexpr auto kNet = static_cast<__u32>(SKF_NET_OFF);
  // Extension headers walked to the UDP header: hop-by-hop, destination options,
  // routing, destination options is the most that the recommended order puts first.
  constexpr int kWalk = 4;
  std::vector<sock_filter> code;
  // Forward jumps to a label, patched when it is placed.
  struct Jump {
    std::size_t at;
    bool onTrue;
  };
  std::vector<Jump> toIpv4;
  std::vector<Jump> toLengths;
  std::vector<Jump> toPort;
  std::vector<Jump> toMix;
  auto op = [&](sock_filter f) { code.push_back(f); };
  auto jumpFrom = [&](std::vector<Jump>& label, bool onTrue) {
    label.push_back({code.size() - 1, onTrue});
  };
  auto place = [&](const std::vector<Jump>& label) {
    for (const Jump& j : label) {
      const std::size_t by = code.size() - j.at - 1;
      if (BPF_OP(code[j.at].code) == BPF_JA) {
        code[j.at].k = static_cast<__u32>(by);
      } else {
        (j.onTrue ? code[j.at].jt : code[j.at].jf) = static_cast<__u8>(by);  // 80 ops in all
      }
    }
  };

  op(BPF_STMT(BPF_LD | BPF_B | BPF_ABS, kNet));  // the IP version
  op(BPF_STMT(BPF_ALU | BPF_RSH | BPF_K, 4));
  op(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 6, 0, 0));
  jumpFrom(toIpv4, false);
  // IPv6: the source address's four words, kept in M[0].
  op(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNet + 8));
  for (__u32 at : {12U, 16U, 20U}) {
    op(BPF_STMT(BPF_MISC | BPF_TAX, 0));
    op(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNet + at));
    op(BPF_STMT(BPF_ALU | BPF_XOR | BPF_X, 0));
  }
  op(BPF_STMT(BPF_ST, 0));
  // The UDP header, behind the extension headers before it: A is a header's type, X
  // its offset; each header's length is its second byte, in 8 octets beyond the first 8.
  op(BPF_STMT(BPF_LD | BPF_B | BPF_ABS, kNet + 6));
  op(BPF_STMT(BPF_LDX | BPF_IMM, 40));
  for (int i = 0; i < kWalk; ++i) {
    op(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, 0, 0));
    jumpFrom(toPort, true);
    op(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_HOPOPTS, 2, 0));
    op(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_ROUTING, 1, 0));
    op(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_DSTOPTS, 0, 0));
    jumpFrom(toLengths, false);
    op(BPF_STMT(BPF_LD | BPF_B | BPF_IND, kNet + 1));
    op(BPF_STMT(BPF_ALU | BPF_ADD | BPF_K, 1));
    op(BPF_STMT(BPF_ALU | BPF_LSH | BPF_K, 3));
    op(BPF_STMT(BPF_ALU | BPF_ADD | BPF_X, 0));
    op(BPF_STMT(BPF_ST, 1));
    op(BPF_STMT(BPF_LD | BPF_B | BPF_IND, kNet));
    op(BPF_STMT(BPF_LDX | BPF_MEM, 1));
  }
  op(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, 0, 0));
  jumpFrom(toPort, true);
  // A fifth header, or a type that the walk does not know: the UDP header is where the
  // lengths put it, its datagram's length short of the IPv6 payload's end. NOTE: by now
  // the kernel has trimmed the packet to its UDP length and pulled the UDP header, so
  // the packet's length is the UDP payload's. Bytes past the UDP length, which the walk
  // does not mind, would mislead this: the walk comes first.
  place(toLengths);
  op(BPF_STMT(BPF_LDX | BPF_W | BPF_LEN, 0));
  op(BPF_STMT(BPF_LD | BPF_H | BPF_ABS, kNet + 4));
  op(BPF_STMT(BPF_ALU | BPF_ADD | BPF_K, 40 - 8));
  op(BPF_STMT(BPF_ALU | BPF_SUB | BPF_X, 0));
  op(BPF_STMT(BPF_MISC | BPF_TAX, 0));
  // The source port, with the address's words.
  place(toPort);
  op(BPF_STMT(BPF_LD | BPF_H | BPF_IND, kNet));
  op(BPF_STMT(BPF_MISC | BPF_TAX, 0));
  op(BPF_STMT(BPF_LD | BPF_MEM, 0));
  op(BPF_STMT(BPF_ALU | BPF_XOR | BPF_X, 0));
  op(BPF_JUMP(BPF_JMP | BPF_JA, 0, 0, 0));
  jumpFrom(toMix, true);
  // IPv4: the source port, behind a header of variable length, and the address.
  place(toIpv4);
  op(BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, kNet));
  op(BPF_STMT(BPF_LD | BPF_H | BPF_IND, kNet));
  op(BPF_STMT(BPF_MISC | BPF_TAX, 0));
  op(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNet + 12));
  op(BPF_STMT(BPF_ALU | BPF_XOR | BPF_X, 0));
  // Mixed, then the socket's index in the group.
  place(toMix);
  op(BPF_STMT(BPF_ALU | BPF_MUL | BPF_K, 0x9E3779B1U));
  op(BPF_STMT(BPF_ALU | BPF_RSH | BPF_K, 16));
  op(BPF_STMT(BPF_ALU | BPF_MOD | BPF_K, count));
  op(BPF_STMT(BPF_RET | BPF_A, 0));
  sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
  return ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &program, sizeof program) == 0;
}

// Where each datagram was sent to, so that replies leave from that address, and how
// many the socket dropped for want of room.
bool askReceiveDetails(int fd, int family) {
  return setInt(fd, IPPROTO_IP, IP_PKTINFO, 1) &&
         (family != AF_INET6 || setInt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1)) &&
         setInt(fd, SOL_SOCKET, SO_RXQ_OVFL, 1);
}

// How a listening socket binds. alone: without SO_REUSEPORT, so that no other socket
// can bind the port while it is open. founder: the first of a group of count, which it
// makes with the steering program attached before its bind. member: joins that group.
enum class Group { alone, founder, member };

// One socket of the listening group, bound; -1 on failure, with err.
int openListening(const SocketAddress& local, Group group, unsigned count, Error& err) {
  const int fd = openSocket(local.family(), SOCK_NONBLOCK, err);
  if (fd < 0) {
    return -1;
  }
  setListenBuffers(fd);
  const bool ok = (group == Group::alone || setInt(fd, SOL_SOCKET, SO_REUSEPORT, 1)) &&
                  (group != Group::founder || steerBySource(fd, count)) &&
                  askReceiveDetails(fd, local.family());
  if (!ok) {
    err = systemError("setsockopt", errno);
  } else if (::bind(fd, local.data(), local.size()) != 0) {
    err = systemError("bind", errno);
  } else {
    return fd;
  }
  ::close(fd);
  return -1;
}

// Whether the system refuses the steering program on a socket that is not bound yet. A
// socket that cannot be opened is left to the listening sockets' own error.
bool steeringRefused(int family) {
  Error err;
  const int fd = openSocket(family, 0, err);
  if (fd < 0) {
    return false;
  }
  const bool refused = !setInt(fd, SOL_SOCKET, SO_REUSEPORT, 1) || !steerBySource(fd, 2);
  ::close(fd);
  return refused;
}

}  // namespace

bool isIcmpReport(int errnum) noexcept {
  switch (errnum) {
    case ECONNREFUSED:  // port unreachable
    case EHOSTUNREACH:  // host unreachable or prohibited, time exceeded
    case ENETUNREACH:   // network unreachable or prohibited
    case EHOSTDOWN:     // host unknown
    case ENONET:        // host isolated
    case ENOPROTOOPT:   // protocol unreachable
    case EACCES:        // administratively prohibited (ICMPv6)
    case EPROTO:        // parameter problem
    case EMSGSIZE:      // fragmentation needed, packet too big
    case EOPNOTSUPP:    // source route failed
      return true;
    default:
      return false;
  }
}

UdpSocket UdpSocket::adopt(int fd, int family) noexcept {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  return UdpSocket(fd, family);
}

UdpSocket::Inspected UdpSocket::inspect(int fd) noexcept {
  Inspected what;
  int type = 0;
  int protocol = 0;
  socklen_t size = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_DGRAM) {
    return what;
  }
  size = sizeof protocol;
  if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) != 0 || protocol != IPPROTO_UDP) {
    return what;
  }
  socklen_t len = SocketAddress::capacity();
  if (::getsockname(fd, what.local.data(), &len) != 0 ||
      (what.local.family() != AF_INET && what.local.family() != AF_INET6)) {
    return what;
  }
  what.local.setSize(len);
  what.udp = true;
  len = SocketAddress::capacity();
  if (::getpeername(fd, what.remote.data(), &len) == 0) {
    what.remote.setSize(len);
  } else {
    what.remote = SocketAddress();
  }
  return what;
}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    family_ = other.family_;
    other.fd_ = -1;
  }
  return *this;
}

std::vector<UdpSocket> UdpSocket::adoptListening(const std::vector<int>& fds, Error& err) {
  std::vector<UdpSocket> sockets;
  bool shared = false;  // some are bound with SO_REUSEPORT
  for (int fd : fds) {
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
      err = systemError("getsockname", errno);
      return {};
    }
    const int family = local.ss_family;
    // The socket unit may have given it larger buffers than an unprivileged process
    // can ask for: only ever raise them.
    int current = 0;
    socklen_t size = sizeof current;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &current, &size) == 0 &&
        current < kListenBufferBytes) {
      setListenBuffers(fd);
    }
    if (!askReceiveDetails(fd, family)) {
      err = systemError("setsockopt", errno);
      return {};
    }
    int reusePort = 0;
    size = sizeof reusePort;
    if (::getsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &reusePort, &size) != 0) {
      err = systemError("getsockopt", errno);
      return {};
    }
    shared = shared || reusePort != 0;
    sockets.push_back(adopt(fd, family));
  }
  // Passed sockets in a group (the socket unit's ReusePort=) are steered however many
  // they are: a socket that joins their group later gets nothing. NOTE: the program's
  // indices follow the order in which the group's sockets were bound: a socket that
  // held the port before the service manager's joined it comes first, unseen here.
  if ((sockets.size() > 1 || shared) &&
      !steerBySource(sockets.front().fd(), static_cast<unsigned>(sockets.size()))) {
    err = systemError("setsockopt", errno);
    return {};
  }
  err = Error();
  return sockets;
}

unsigned UdpSocket::steeringIndex(const SocketAddress& client, unsigned count) noexcept {
  if (count <= 1) {
    return 0;
  }
  // As steerBySource's program computes it, from the packet's source words (network
  // order, read as big-endian numbers) and port.
  auto word = [](const unsigned char* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 |
           std::uint32_t{p[3]};
  };
  const std::uint32_t port = client.port();
  std::uint32_t a;
  const in6_addr& ip = client.ip6();
  if (IN6_IS_ADDR_V4MAPPED(&ip) || client.family() == AF_INET) {
    a = word(ip.s6_addr + 12) ^ port;
  } else {
    a = word(ip.s6_addr) ^ word(ip.s6_addr + 4) ^ word(ip.s6_addr + 8) ^ word(ip.s6_addr + 12) ^
        port;
  }
  a *= 0x9E3779B1U;
  a >>= 16;
  return a % count;
}

std::vector<UdpSocket> UdpSocket::listenAll(std::uint16_t port, unsigned count, Error& err) {
  std::string where = ":";  // built in two steps: GCC 12 at -O3 warns falsely (-Wrestrict)
  where += std::to_string(port);
  SocketAddress local;
  if (dualStackWorks() || !ipv4Available()) {
    local = SocketAddress::ipv6(in6addr_any, port);
  } else {
    local = SocketAddress::ipv4(INADDR_ANY, port);
  }
  count = std::max(count, 1U);
  // Without the steering program the kernel's own hash could give one client two
  // sockets, and a socket that joins the group a share of the clients: one socket it
  // is, then.
  if (count > 1 && steeringRefused(local.family())) {
    count = 1;
  }
  // NOTE: a socket with a steering program before its bind has a group of its own, and
  // its bind fails with EADDRINUSE on a port that any socket holds, with SO_REUSEPORT or
  // without: the founder's bind proves the port free. The others join in the order of
  // their binds, which is their index for the program; a socket that joins later sits
  // past count and gets nothing. What remains open to a process of the same user: a
  // socket that joins between the founder's bind and the last member's takes a place
  // among ours; one bound later to one address of the host's (or to 0.0.0.0 beside a
  // dual-stack group) is no member of the group, and the kernel prefers it for what it
  // matches. A socket alone shares its port with nothing.
  std::vector<UdpSocket> sockets;
  for (unsigned i = 0; i < count; ++i) {
    const Group group = count == 1 ? Group::alone : i == 0 ? Group::founder : Group::member;
    const int fd = openListening(local, group, count, err);
    if (fd < 0) {
      err = socketFailure("listen", where, err);
      return {};
    }
    sockets.push_back(UdpSocket(fd, local.family()));
  }
  err = Error();
  return sockets;
}

UdpSocket UdpSocket::bindTo(const SocketAddress& local, Error& err) {
  const int fd = openSocket(local.family(), 0, err);
  if (fd < 0) {
    err = socketFailure("listen", local.text(), err);
    return UdpSocket();
  }
  if (::bind(fd, local.data(), local.size()) != 0) {
    err = socketError("listen", local.text(), "bind", errno);
    ::close(fd);
    return UdpSocket();
  }
  err = Error();
  return UdpSocket(fd, local.family());
}

UdpSocket UdpSocket::dial(const SocketAddress& remote, Error& err, int descriptorCeiling) {
  const int fd = openSocket(remote.family(), SOCK_NONBLOCK, err);
  if (fd >= descriptorCeiling) {
    ::close(fd);
    err = socketFailure("dial", remote.text(), systemError("socket", EMFILE));
    return UdpSocket();
  }
  if (fd < 0) {
    err = socketFailure("dial", remote.text(), err);
    return UdpSocket();
  }
  setSessionReceiveBuffer(fd);
  // NOTE: connect() on an unbound socket binds an ephemeral port first; with the
  // port range used up it fails with EAGAIN.
  auto connect = [&] { return ::connect(fd, remote.data(), remote.size()); };
  int rc = retryOnSignal(connect);
  // EACCES: the peer is a broadcast address, which needs SO_BROADCAST first. Set only
  // then: every other session is spared a setsockopt, one of the four system calls
  // (socket, connect, epoll_ctl, setsockopt) that opening a session cost.
  if (rc != 0 && errno == EACCES && remote.family() == AF_INET &&
      setInt(fd, SOL_SOCKET, SO_BROADCAST, 1)) {
    rc = retryOnSignal(connect);
  }
  if (rc != 0) {
    err = socketError("dial", remote.text(), "connect", errno);
    ::close(fd);
    return UdpSocket();
  }
  err = Error();
  return UdpSocket(fd, remote.family());
}

UdpSocket::Result UdpSocket::sendTo(const std::byte* data, std::size_t len, const SocketAddress& to,
                                    const LocalAddress& from) {
  if (isClosed()) {
    return {0, socketError("write", "->" + to.text(), 0, kClosedCause)};
  }
  iovec iov{const_cast<std::byte*>(data), len};
  msghdr h{};
  h.msg_name = const_cast<sockaddr*>(to.data());
  h.msg_namelen = to.size();
  h.msg_iov = &iov;
  h.msg_iovlen = 1;
  alignas(cmsghdr) unsigned char control[kSourceControlSpace];
  if (from.known) {
    h.msg_control = control;
    h.msg_controllen = writeSourceControl(from, family_, control);
  }
  const ssize_t n = retryOnSignal([&] { return ::sendmsg(fd_, &h, MSG_DONTWAIT); });
  if (n < 0) {
    return {0, socketError("write", localText() + "->" + to.text(), "sendto", errno)};
  }
  return {static_cast<std::size_t>(n), Error()};
}

UdpSocket::Result UdpSocket::send(const std::byte* data, std::size_t len) {
  iovec iov{const_cast<std::byte*>(data), len};
  Error err;
  const std::size_t sent = sendMany(&iov, 1, err);
  return {sent == 1 ? len : 0, std::move(err)};
}

std::size_t UdpSocket::sendMany(const iovec* datagrams, std::size_t count, Error& err,
                                int failedWith) {
  if (isClosed()) {
    err = socketError("write", "->", 0, kClosedCause);
    return 0;
  }
  // The largest payload of one datagram of this socket's family: a larger one is the
  // local stack's refusal (EMSGSIZE), never a report, and is not sent again.
  const std::size_t maxPayload = family_ == AF_INET6 ? 65527 : 65507;
  auto mayHaveTakenReport = [&](int errnum, std::size_t len) {
    return isIcmpReport(errnum) && !(errnum == EMSGSIZE && len > maxPayload);
  };
  // The error of the failed send whose datagram goes once more, or 0.
  int retryOf = 0;
  if (failedWith != 0) {
    if (count == 0 || !mayHaveTakenReport(failedWith, datagrams[0].iov_len)) {
      err = sendError(failedWith);
      return 0;
    }
    retryOf = failedWith;
  }
  mmsghdr headers[kMaxSendMany];
  std::size_t sent = 0;
  while (sent < count) {
    const std::size_t n = std::min(count - sent, kMaxSendMany);
    for (std::size_t i = 0; i < n; ++i) {
      headers[i] = {};
      headers[i].msg_hdr.msg_iov = const_cast<iovec*>(&datagrams[sent + i]);
      headers[i].msg_hdr.msg_iovlen = 1;
    }
    const int r = retryOnSignal(
        [&] { return ::sendmmsg(fd_, headers, static_cast<unsigned>(n), MSG_DONTWAIT); });
    if (r > 0) {
      // The datagram sent again went: the failure was a report, now taken.
      errorReportTaken_ = errorReportTaken_ || retryOf != 0;
      retryOf = 0;
      sent += static_cast<std::size_t>(r);
      continue;
    }
    const int errnum = r < 0 ? errno : EIO;
    // NOTE: a send that fails with an error that an ICMP message reported has not
    // left, and the report is now taken: send it again, once. The local stack's own
    // refusal fails the second send the same way: that is the send's error, and no
    // report was taken.
    if (retryOf == 0 && mayHaveTakenReport(errnum, datagrams[sent].iov_len)) {
      retryOf = errnum;
      continue;
    }
    errorReportTaken_ = errorReportTaken_ || (retryOf != 0 && errnum != retryOf);
    err = sendError(errnum);
    return sent;
  }
  err = Error();
  return sent;
}

Error UdpSocket::sendError(int errnum) const {
  return socketError("write", connectionText(), "send", errnum);
}

UdpSocket::BatchResult UdpSocket::receiveBatch(DatagramBatch& batch) {
  if (isClosed()) {
    return {0, false, socketError("read", "", 0, kClosedCause)};
  }
  const auto free = static_cast<unsigned>(batch.free());
  const auto with = DatagramBatch::With::sendersAndLocals;
  const int n = retryOnSignal(
      [&] { return ::recvmmsg(fd_, batch.prepareReceive(with), free, MSG_WAITFORONE, nullptr); });
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return {0, true, Error()};
    }
    return {0, false, socketError("read", localText(), "recvmmsg", errno)};
  }
  batch.commitReceived(static_cast<std::size_t>(n), with);
  return {static_cast<std::size_t>(n), false, Error()};
}

UdpSocket::BatchResult UdpSocket::tryReceiveBatch(DatagramBatch& batch, std::size_t max) {
  if (isClosed()) {
    return {0, false, socketError("read", "", 0, kClosedCause)};
  }
  const auto count = static_cast<unsigned>(std::min(max, batch.free()));
  const auto with = DatagramBatch::With::nothing;
  for (;;) {
    const int n = ::recvmmsg(fd_, batch.prepareReceive(with), count, MSG_DONTWAIT, nullptr);
    if (n > 0) {
      batch.commitReceived(static_cast<std::size_t>(n), with);
      return {static_cast<std::size_t>(n), false, Error()};
    }
    if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
      return {0, true, Error()};
    }
    if (errno == EINTR || isIcmpReport(errno)) {
      errorReportTaken_ = errorReportTaken_ || errno != EINTR;
      continue;  // the report is taken; what waits behind it is read now
    }
    return {0, false, socketError("read", connectionText(), "recvmmsg", errno)};
  }
}

std::size_t UdpSocket::sendBatchFrom(DatagramBatch& batch, std::size_t from) {
  if (isClosed()) {
    return 0;
  }
  const auto count = static_cast<unsigned>(batch.size() - from);
  const int n = retryOnSignal(
      [&] { return ::sendmmsg(fd_, batch.prepareSend(from, family_), count, MSG_DONTWAIT); });
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

bool UdpSocket::hasWaiting() const noexcept {
  pollfd p{fd_, POLLIN, 0};
  return fd_ >= 0 && ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

Error UdpSocket::askForMarks() noexcept {
#ifndef SO_RCVMARK
  constexpr int SO_RCVMARK = 75;  // Linux 5.19; newer than some C libraries' headers
#endif
  const int on = 1;
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVMARK, &on, sizeof on) != 0) {
    return socketError("listen", localText(), "setsockopt", errno);
  }
  return Error();
}

UdpSocket::SentFields UdpSocket::sentFields() const noexcept {
#ifndef IPV6_AUTOFLOWLABEL
  constexpr int IPV6_AUTOFLOWLABEL = 70;  // Linux 4.10; newer than some C libraries' headers
#endif
  SentFields f;
  int value = 0;
  socklen_t len = sizeof value;
  if (family_ == AF_INET6) {
    if (::getsockopt(fd_, IPPROTO_IPV6, IPV6_TCLASS, &value, &len) == 0 && value >= 0) {
      f.tos = static_cast<std::uint8_t>(value);
    }
    len = sizeof value;
    if (::getsockopt(fd_, IPPROTO_IPV6, IPV6_AUTOFLOWLABEL, &value, &len) == 0) {
      f.flowLabels = value != 0;
    }
    return f;
  }
  if (::getsockopt(fd_, IPPROTO_IP, IP_TOS, &value, &len) == 0) {
    f.tos = static_cast<std::uint8_t>(value);
  }
  len = sizeof value;
  if (::getsockopt(fd_, IPPROTO_IP, IP_MTU_DISCOVER, &value, &len) == 0) {
    f.dontFragment = value != IP_PMTUDISC_DONT;
  }
  return f;
}

int UdpSocket::hopLimit() const noexcept {
  int value = 64;
  socklen_t len = sizeof value;
  if (family_ == AF_INET6) {
    // -1: the route's or the system's default, which an IPv4-mapped peer gets too.
    if (::getsockopt(fd_, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &value, &len) == 0 && value >= 0) {
      return value;
    }
  }
  len = sizeof value;
  if (::getsockopt(fd_, IPPROTO_IP, IP_TTL, &value, &len) != 0 || value <= 0) {
    return 64;
  }
  return value;
}

void UdpSocket::close() noexcept {
  if (fd_ >= 0) {
    // A close interrupted by a signal has still released the descriptor on Linux.
    ::close(fd_);
    fd_ = -1;
  }
}

SocketAddress UdpSocket::localAddress() const {
  SocketAddress a;
  socklen_t len = SocketAddress::capacity();
  if (::getsockname(fd_, a.data(), &len) == 0) {
    a.setSize(len);
  }
  return a;
}

SocketAddress UdpSocket::remoteAddress() const {
  SocketAddress a;
  socklen_t len = SocketAddress::capacity();
  if (::getpeername(fd_, a.data(), &len) == 0) {
    a.setSize(len);
  }
  return a;
}

std::string UdpSocket::connectionText() const {
  return localText() + "->" + remoteAddress().text();
}

}  // namespace platform
