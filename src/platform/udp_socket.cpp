#include "platform/udp_socket.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/socket_options.hpp"
#include "platform/spare_sockets.hpp"

namespace platform {

namespace {

template <typename Call>
auto retryOnSignal(Call call) {
  for (;;) {
    auto r = call();
    if (r >= 0 || errno != EINTR) {
      return r;
    }
  }
}

void closeFd(int fd) {
  // A close interrupted by a signal has still released the descriptor on Linux.
  if (fd >= 0) {
    ::close(fd);
  }
}

bool allowBroadcast(int fd) {
  int on = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0;
}

// Options of every socket of the relay. Reports of an unreachable port stay off
// (IP_RECVERR is not set); buffer sizes and address reuse stay as the system has them.
// An IPv4 socket may broadcast: set here for a socket that sends to many addresses;
// a connected socket gets it when connect() says that its peer is a broadcast
// address (see dial()), which spares every new session a system call.
enum class Broadcast { now, onFirstUse };
bool setCommonOptions(int fd, int family, Broadcast broadcast) {
  if (family == AF_INET6) {
    int off = 0;
    return ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0;
  }
  return broadcast == Broadcast::onFirstUse || allowBroadcast(fd);
}

// Whether an IPv6 socket with IPv6-only off may bind the IPv4-mapped loopback address,
// that is, whether one IPv6 socket can take IPv4 datagrams too.
bool dualStackWorks() {
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  bool ok = setCommonOptions(fd, AF_INET6, Broadcast::now);
  if (ok) {
    in6_addr mapped{};
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped);
    SocketAddress probe = SocketAddress::ipv6(mapped, 0);
    ok = ::bind(fd, probe.data(), probe.size()) == 0;
  }
  closeFd(fd);
  return ok;
}

bool ipv4Available() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  closeFd(fd);
  return true;
}

}  // namespace

int openDatagramSocket(int family, const char*& failedCall, bool broadcastNow) {
  const Broadcast broadcast = broadcastNow ? Broadcast::now : Broadcast::onFirstUse;
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    failedCall = "socket";
    return -1;
  }
  if (!setCommonOptions(fd, family, broadcast)) {
    failedCall = "setsockopt";
    int saved = errno;
    closeFd(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

UdpSocket::UdpSocket(UdpSocket&& other) noexcept
    : fd_(other.fd_), closed_(other.closed_.load(std::memory_order_relaxed)) {
  other.fd_ = -1;
}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    closeFd(fd_);
    fd_ = other.fd_;
    closed_.store(other.closed_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    other.fd_ = -1;
  }
  return *this;
}

UdpSocket::~UdpSocket() { closeFd(fd_); }

UdpSocket UdpSocket::listenAll(std::uint16_t port, Error& err) {
  std::string where = ":";
  where += std::to_string(port);
  SocketAddress local;
  if (dualStackWorks() || !ipv4Available()) {
    local = SocketAddress::ipv6(in6addr_any, port);
  } else {
    local = SocketAddress::ipv4(INADDR_ANY, port);
  }
  return bindAs(local, where, err);
}

UdpSocket UdpSocket::bindTo(const SocketAddress& local, Error& err) {
  return bindAs(local, local.text(), err);
}

UdpSocket UdpSocket::bindAs(const SocketAddress& local, std::string_view where, Error& err) {
  const char* failedCall = nullptr;
  int fd = openDatagramSocket(local.family(), failedCall, true);
  if (fd < 0) {
    err = socketError("listen", where, systemCause(failedCall, errno));
    return UdpSocket();
  }
  if (::bind(fd, local.data(), local.size()) != 0) {
    err = socketError("listen", where, systemCause("bind", errno));
    closeFd(fd);
    return UdpSocket();
  }
  err = Error();
  return UdpSocket(fd);
}

UdpSocket UdpSocket::dial(const SocketAddress& remote, Error& err, SpareSockets* spares) {
  const char* failedCall = nullptr;
  int fd = spares != nullptr ? spares->take() : -1;
  if (fd < 0) {
    fd = openDatagramSocket(remote.family(), failedCall, false);
  }
  if (fd < 0) {
    err = socketError("dial", remote.text(), systemCause(failedCall, errno));
    return UdpSocket();
  }
  // NOTE: connect() on an unbound socket binds an ephemeral port first; with the
  // port range used up it fails with EAGAIN.
  auto connect = [&] { return ::connect(fd, remote.data(), remote.size()); };
  int rc = retryOnSignal(connect);
  // EACCES: the peer is a broadcast address, which needs SO_BROADCAST first.
  if (rc != 0 && errno == EACCES && remote.family() == AF_INET && allowBroadcast(fd)) {
    rc = retryOnSignal(connect);
  }
  if (rc != 0) {
    err = socketError("dial", remote.text(), systemCause("connect", errno));
    closeFd(fd);
    return UdpSocket();
  }
  err = Error();
  return UdpSocket(fd);
}

UdpSocket::Result UdpSocket::sendTo(const std::byte* data, std::size_t len,
                                    const SocketAddress& to) {
  if (isClosed()) {
    return {0, socketError("write", localText() + "->" + to.text(), kClosedCause)};
  }
  ssize_t n = retryOnSignal([&] { return ::sendto(fd_, data, len, 0, to.data(), to.size()); });
  if (n < 0) {
    return {0, socketError("write", localText() + "->" + to.text(), systemCause("sendto", errno))};
  }
  return {static_cast<std::size_t>(n), Error()};
}

UdpSocket::Result UdpSocket::send(const std::byte* data, std::size_t len) {
  if (isClosed()) {
    return {0, socketError("write", connectionText(), kClosedCause)};
  }
  ssize_t n = retryOnSignal([&] { return ::send(fd_, data, len, 0); });
  // NOTE: a send that fails with ECONNREFUSED only reports an earlier ICMP port
  // unreachable; this datagram has not left. Send it again, once.
  if (n < 0 && errno == ECONNREFUSED) {
    n = retryOnSignal([&] { return ::send(fd_, data, len, 0); });
  }

  if (n < 0) {
    return {0, socketError("write", connectionText(), systemCause("send", errno))};
  }
  return {static_cast<std::size_t>(n), Error()};
}

UdpSocket::BatchResult UdpSocket::receiveBatch(DatagramBatch& batch) {
  if (isClosed()) {
    return {0, false, socketError("read", localText(), kClosedCause)};
  }
  const auto free = static_cast<unsigned>(batch.free());
  int n = retryOnSignal(
      [&] { return ::recvmmsg(fd_, batch.prepareReceive(true), free, MSG_WAITFORONE, nullptr); });
  if (n < 0) {
    return {0, false, socketError("read", localText(), systemCause("recvmmsg", errno))};
  }
  batch.commitReceived(static_cast<std::size_t>(n), true);
  return {static_cast<std::size_t>(n), false, Error()};
}

UdpSocket::BatchResult UdpSocket::tryReceiveBatch(DatagramBatch& batch, std::size_t max) {
  const auto count = static_cast<unsigned>(std::min(max, batch.free()));
  for (;;) {
    if (isClosed()) {
      return {0, false, socketError("read", connectionText(), kClosedCause)};
    }
    int n = ::recvmmsg(fd_, batch.prepareReceive(false), count, MSG_DONTWAIT, nullptr);
    if (n > 0) {
      // A close wakes the poller through shutdown(), after which receives give
      // 0 bytes like real empty datagrams: only the closed flag tells them apart.
      if (isClosed()) {
        continue;
      }
      batch.commitReceived(static_cast<std::size_t>(n), false);
      return {static_cast<std::size_t>(n), false, Error()};
    }
    if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
      return {0, true, Error()};
    }
    // NOTE: ECONNREFUSED reports an ICMP port unreachable caused by an earlier send;
    // it is no failure of this receive, so receive again.
    if (errno == EINTR || errno == ECONNREFUSED) {
      continue;
    }
    return {0, false, socketError("read", connectionText(), systemCause("recvmmsg", errno))};
  }
}

std::size_t UdpSocket::sendBatchFrom(DatagramBatch& batch, std::size_t from) {
  if (isClosed()) {
    return 0;
  }
  const auto count = static_cast<unsigned>(batch.size() - from);
  int n = retryOnSignal([&] { return ::sendmmsg(fd_, batch.prepareSend(from), count, 0); });
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

Error UdpSocket::close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) {
    return socketError("close", localText(), kClosedCause);
  }
  // close(2) would not wake a poller or a blocked receive; shutdown(2) does. The
  // descriptor stays open until the destructor, so no new socket can take its number.
  ::shutdown(fd_, SHUT_RD);
  return Error();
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
