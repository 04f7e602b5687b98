#include "platform/descriptor_queue.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace platform {

namespace {

// NOTE: a queued message of one byte costs the sender about 768 bytes of its send
// buffer (the buffer's skb truesize, measured on 6.18), whatever descriptors it carries;
// 1 KiB a message leaves a margin.
constexpr std::size_t kBytesPerMessage = 1024;

int receive(int fd, int flags, std::vector<int>* fds) {
  char byte = 0;
  iovec iov{&byte, 1};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int) * DescriptorQueue::kMaxPerMessage)];
  if (fds != nullptr) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
  }
  ssize_t n;
  do {
    // NOTE: without room for control data, the kernel drops the message's descriptors.
    n = ::recvmsg(fd, &msg, flags | MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    return errno;
  }
  if (fds != nullptr) {
    DescriptorQueue::descriptorsOf(msg, *fds);
  }
  return 0;
}

}  // namespace

DescriptorQueue DescriptorQueue::create(int& errnum) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) {
    errnum = errno;
    return {};
  }
  DescriptorQueue q(pair[0], pair[1]);
  ::shutdown(pair[0], SHUT_WR);  // the receiving end never sends
  // NOTE: the pair's own sender is exempt from net.unix.max_dgram_qlen (the receiver's
  // peer is the sender); only the send buffer bounds the queue: as large as allowed
  // (net.core.wmem_max).
  int want = INT_MAX / 2;
  ::setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &want, sizeof want);
  int got = 0;
  socklen_t len = sizeof got;
  ::getsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &got, &len);
  q.messageRoom_ = got > 0 ? static_cast<std::size_t>(got) / kBytesPerMessage : 0;
  errnum = 0;
  return q;
}

DescriptorQueue DescriptorQueue::adoptReceiver(int fd) { return DescriptorQueue(fd, -1); }

DescriptorQueue::~DescriptorQueue() { close(); }

DescriptorQueue::DescriptorQueue(DescriptorQueue&& other) noexcept
    : receiver_(other.receiver_), sender_(other.sender_), messageRoom_(other.messageRoom_) {
  other.receiver_ = other.sender_ = -1;
}

DescriptorQueue& DescriptorQueue::operator=(DescriptorQueue&& other) noexcept {
  if (this != &other) {
    close();
    receiver_ = other.receiver_;
    sender_ = other.sender_;
    messageRoom_ = other.messageRoom_;
    other.receiver_ = other.sender_ = -1;
  }
  return *this;
}

void DescriptorQueue::close() {
  if (receiver_ >= 0) {
    ::close(receiver_);
  }
  if (sender_ >= 0) {
    ::close(sender_);
  }
  receiver_ = sender_ = -1;
}

bool DescriptorQueue::isReceiver(int fd) {
  int domain = 0;
  int type = 0;
  socklen_t len = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) {
    return false;
  }
  len = sizeof type;
  return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && domain == AF_UNIX &&
         type == SOCK_DGRAM;
}

int DescriptorQueue::send(std::span<const int> fds) const {
  if (sender_ < 0) {
    return EBADF;
  }
  if (fds.empty() || fds.size() > kMaxPerMessage) {
    return EINVAL;
  }
  char byte = 0;
  iovec iov{&byte, 1};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int) * kMaxPerMessage)];
  msg.msg_control = control;
  msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
  std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  ssize_t n;
  do {
    n = ::sendmsg(sender_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? errno : 0;
}

int DescriptorQueue::peekAll(std::vector<std::vector<int>>& messages) const {
  // NOTE: with SO_PEEK_OFF set, each peek of a datagram socket moves the offset past the
  // message it peeked (its one byte), so the next peek sees the next message; a peek
  // gives copies of the descriptors and leaves the message queued.
  int off = 0;
  if (::setsockopt(receiver_, SOL_SOCKET, SO_PEEK_OFF, &off, sizeof off) != 0) {
    return errno;
  }
  int errnum = 0;
  for (;;) {
    std::vector<int> fds;
    errnum = receive(receiver_, MSG_PEEK, &fds);
    if (errnum != 0) {
      break;
    }
    messages.push_back(std::move(fds));
  }
  off = -1;  // peeks at the first message again
  ::setsockopt(receiver_, SOL_SOCKET, SO_PEEK_OFF, &off, sizeof off);
  return errnum == EAGAIN ? 0 : errnum;
}

void DescriptorQueue::descriptorsOf(msghdr& msg, std::vector<int>& fds) {
  const auto* end = static_cast<const unsigned char*>(msg.msg_control) + msg.msg_controllen;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    // A header's length must cover the header and stay inside what was received:
    // CMSG_FIRSTHDR checks neither, CMSG_NXTHDR not the first.
    const auto room = static_cast<std::size_t>(end - reinterpret_cast<const unsigned char*>(c));
    if (c->cmsg_len < CMSG_LEN(0) || c->cmsg_len > room) {
      break;
    }
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        fds.push_back(fd);
      }
    }
  }
}

int DescriptorQueue::dropFirst() const { return receive(receiver_, 0, nullptr); }

}  // namespace platform
