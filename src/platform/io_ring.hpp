#pragma once

#include <liburing.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/error.hpp"

namespace platform {

// One thread's io_uring: many operations on many sockets submitted, and their
// completions collected, in one system call. Operations are tagged with a 64-bit
// value that comes back with their completion.
//
// Receives can stay armed (multishot): the kernel reads each datagram into one of the
// ring's own buffers and posts it, with no system call per datagram. Each buffer holds
// the largest UDP payload, so nothing arrives cut; only the pages that datagrams
// touch cost memory.
class IoRing {
 public:
  struct Completion {
    std::uint64_t tag;
    int result;  // bytes, or -errno
    std::uint32_t flags;
    // Whether the operation stays armed: more completions of it follow.
    bool more() const noexcept { return (flags & IORING_CQE_F_MORE) != 0; }
    bool hasBuffer() const noexcept { return (flags & IORING_CQE_F_BUFFER) != 0; }
  };

  // Whether this system gives a thread an io_uring with everything the relay uses
  // (multishot receives into a buffer ring: Linux 6.0 on). Containers often refuse it
  // (seccomp), so it is tried for real, once.
  static bool available();
  // A ring with room for entries operations per submission; with receiveBuffers
  // buffers of bufferSize bytes for armed receives (0: none). The error names the
  // call that failed.
  static std::unique_ptr<IoRing> create(unsigned entries, unsigned receiveBuffers,
                                        std::size_t bufferSize, Error& err);
  ~IoRing();
  IoRing(const IoRing&) = delete;
  IoRing& operator=(const IoRing&) = delete;

  // Queue operations for the next submission. A full queue is submitted first.
  void queuePoll(int fd, std::uint64_t tag);     // one completion when fd is readable
  void queueReceive(int fd, std::uint64_t tag);  // armed: a completion per datagram
  // linkNext: the next operation queued starts only once this one has succeeded.
  void queueSend(int fd, const void* data, std::size_t len, std::uint64_t tag,
                 bool linkNext = false);
  void queueCancel(std::uint64_t tagOfOperation);  // its own completion is dropped

  // Submits what is queued and waits until at least waitFor completions are there;
  // 0 or -errno.
  int submitAndWait(unsigned waitFor);
  // Copies up to out.size() waiting completions into out and frees their places;
  // how many.
  std::size_t takeCompletions(std::span<Completion> out);

  // The bytes that a receive completion delivered; valid until recycled.
  std::span<const std::byte> received(const Completion& c) const;
  // Gives a receive completion's buffer back to the kernel.
  void recycle(const Completion& c);

  // The tag of the ring's own operations, whose completions mean nothing.
  static constexpr std::uint64_t kIgnoredTag = 0;

 private:
  IoRing() = default;
  io_uring_sqe* nextEntry();

  io_uring ring_{};
  bool ringMade_ = false;
  io_uring_buf_ring* buffers_ = nullptr;
  std::size_t buffersBytes_ = 0;  // of the buffer ring's own mapping
  unsigned bufferCount_ = 0;
  std::size_t bufferSize_ = 0;
  std::unique_ptr<std::byte[]> bufferSpace_;
};

}  // namespace platform
