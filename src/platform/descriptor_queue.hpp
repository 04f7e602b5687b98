#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <span>
#include <vector>

namespace platform {

// A datagram socket pair used as a place where descriptors wait: each message carries
// up to kMaxPerMessage descriptors (SCM_RIGHTS) and one byte. What waits in the
// receiving end's queue stays open, whoever holds that end, until a receive takes it.
// The receiving end alone is what another process (the service manager) holds.
class DescriptorQueue {
 public:
  static constexpr std::size_t kMaxPerMessage = 253;  // NOTE: the kernel's SCM_MAX_FD

  // A fresh pair, or an error number.
  static DescriptorQueue create(int& errnum);
  // The receiving end of an earlier pair, passed to this process; nothing to send with.
  static DescriptorQueue adoptReceiver(int fd);
  DescriptorQueue() = default;
  ~DescriptorQueue();
  DescriptorQueue(DescriptorQueue&& other) noexcept;
  DescriptorQueue& operator=(DescriptorQueue&& other) noexcept;
  DescriptorQueue(const DescriptorQueue&) = delete;
  DescriptorQueue& operator=(const DescriptorQueue&) = delete;

  bool valid() const { return receiver_ >= 0; }
  int receiver() const { return receiver_; }
  // Messages the sending end has room for in the queue at once (its send buffer).
  std::size_t messageRoom() const { return messageRoom_; }

  // Whether fd is the receiving end of such a pair (a datagram socket of AF_UNIX).
  static bool isReceiver(int fd);
  // Queues fds (1 to kMaxPerMessage) as one message; 0 or the error number (EAGAIN:
  // the send buffer is full; ETOOMANYREFS: the user has RLIMIT_NOFILE in flight).
  int send(std::span<const int> fds) const;
  // Copies of the descriptors of every queued message, in order, the messages left
  // queued; 0 or the error number. Descriptors come close-on-exec.
  int peekAll(std::vector<std::vector<int>>& messages) const;
  // Takes the first message out; the descriptors it held are dropped, not received.
  int dropFirst() const;
  // Appends to fds the descriptors that a received message's control data carries
  // (SCM_RIGHTS), in order: msg as recvmsg filled it.
  static void descriptorsOf(msghdr& msg, std::vector<int>& fds);

 private:
  DescriptorQueue(int receiver, int sender) : receiver_(receiver), sender_(sender) {}
  void close();

  int receiver_ = -1;
  int sender_ = -1;
  std::size_t messageRoom_ = 0;
};

}  // namespace platform
