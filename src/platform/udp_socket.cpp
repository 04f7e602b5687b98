#include "platform/udp_socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "platform/source_steering.hpp"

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
                  (group != Group::founder || attachSourceSteering(fd, count)) &&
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
  const bool refused = !setInt(fd, SOL_SOCKET, SO_REUSEPORT, 1) || !attachSourceSteering(fd, 2);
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
      !attachSourceSteering(sockets.front().fd(), static_cast<unsigned>(sockets.size()))) {
    err = systemError("setsockopt", errno);
    return {};
  }
  err = Error();
  return sockets;
}

unsigned UdpSocket::steeringIndex(const SocketAddress& client, unsigned count) noexcept {
  return sourceSteeringIndex(client, count);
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
