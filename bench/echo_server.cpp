// The benchmark's upstream server: sends every datagram back to its sender, in
// batches (recvmmsg/sendmmsg) so that it is not what limits the figures. A burst
// request (datagram_format.hpp) is answered with its count of replies instead, made
// first and then sent back-to-back, as a game server's snapshot or a file's chunks go.
//   echo_server [PORT]   (default 1000, every local address, IPv4 and IPv6)
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "datagram_format.hpp"

namespace {

constexpr int kBatch = 64;
constexpr std::size_t kMaxPayload = 65536;
// Datagrams of one sendmmsg of a burst: the kernel's limit (UIO_MAXIOV).
constexpr std::size_t kBurstChunk = 1024;

void sendAll(int fd, mmsghdr* msgs, std::size_t n) {
  for (std::size_t sent = 0; sent < n;) {
    int k = ::sendmmsg(fd, msgs + sent, static_cast<unsigned>(n - sent), 0);
    if (k <= 0) {
      return;  // a reply that cannot go is dropped, as the network would
    }
    sent += static_cast<std::size_t>(k);
  }
}

// The replies that a burst request asks for, to its sender. The socket blocks, so the
// burst leaves whole: what is lost is lost on the way.
void sendBurst(int fd, const bench::BurstRequest& req, sockaddr_in6& peer, socklen_t peerLen) {
  static std::vector<char> data;
  static std::vector<iovec> iov;
  static std::vector<mmsghdr> msgs;
  const std::size_t size =
      std::max<std::size_t>(bench::kHeader, std::min<std::size_t>(req.size, 65507));
  const std::size_t count = std::min(req.count, bench::kMaxBurst);
  data.resize(count * size);
  iov.resize(count);
  msgs.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    bench::fill(&data[i * size], size, req.client, req.first + i);
    iov[i] = {&data[i * size], size};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &peer;
    msgs[i].msg_hdr.msg_namelen = peerLen;
  }
  for (std::size_t at = 0; at < count; at += kBurstChunk) {
    sendAll(fd, &msgs[at], std::min(kBurstChunk, count - at));
  }
}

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
    // Echoes in runs, in arrival order; a burst request ends the run before it.
    int runStart = 0;
    for (int i = 0; i < n; ++i) {
      iov[i].iov_len = msgs[i].msg_len;  // send back what came, to where it came from
      bench::BurstRequest req{};
      if (msgs[i].msg_len == sizeof req) {
        std::memcpy(&req, iov[i].iov_base, sizeof req);
      }
      if (req.marker == bench::kBurstRequest) {
        sendAll(fd, msgs + runStart, static_cast<std::size_t>(i - runStart));
        sendBurst(fd, req, peers[i], msgs[i].msg_hdr.msg_namelen);
        runStart = i + 1;
      }
    }
    sendAll(fd, msgs + runStart, static_cast<std::size_t>(n - runStart));
  }
}
