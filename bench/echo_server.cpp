// The benchmark's upstream server: sends every datagram back to its sender, in
// batches (recvmmsg/sendmmsg) so that it is not what limits the figures.
//   echo_server [PORT]   (default 1000, every local address, IPv4 and IPv6)
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int kBatch = 64;
constexpr std::size_t kMaxPayload = 65536;

}  // namespace

int main(int argc, char** argv) {
  const int port = argc > 1 ? std::atoi(argv[1]) : 1000;
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int off = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  int buf = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  sockaddr_in6 local{};
  local.sin6_family = AF_INET6;
  local.sin6_addr = in6addr_any;
  local.sin6_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    std::fprintf(stderr, "echo_server: bind: %s\n", std::strerror(errno));
    return 1;
  }
  std::vector<char> data(kBatch * kMaxPayload);
  sockaddr_in6 peers[kBatch];
  iovec iov[kBatch];
  mmsghdr msgs[kBatch];
  for (;;) {
    for (int i = 0; i < kBatch; ++i) {
      iov[i] = {&data[i * kMaxPayload], kMaxPayload};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &peers[i];
      msgs[i].msg_hdr.msg_namelen = sizeof peers[i];
    }
    int n = ::recvmmsg(fd, msgs, kBatch, MSG_WAITFORONE, nullptr);
    if (n <= 0) {
      continue;
    }
    for (int i = 0; i < n; ++i) {
      iov[i].iov_len = msgs[i].msg_len;  // send back what came, to where it came from
    }
    for (int sent = 0; sent < n;) {
      int k = ::sendmmsg(fd, msgs + sent, static_cast<unsigned>(n - sent), 0);
      if (k <= 0) {
        break;  // a reply that cannot go is dropped, as the network would
      }
      sent += k;
    }
  }
}
