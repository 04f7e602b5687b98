#pragma once

#include <liburing.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/error.hpp"
#include "platform/thread_check.hpp"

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
  //
  // Where the kernel has it (6.1 on), the ring works out completions only when its
  // thread waits for them (IORING_SETUP_DEFER_TASKRUN): no interrupt of the thread
  // per arriving datagram, and the completions of one wake-up come in one batch. That
  // ring belongs to one thread: the one that calls start() before any submission.
  // oneThread false: no such binding, for a ring whose operations all complete
  // within their submission.
  static std::unique_ptr<IoRing> create(unsigned entries, unsigned receiveBuffers,
                                        std::size_t bufferSize, Error& err, bool oneThread = true);
  // Binds the ring to the calling thread; 0 or -errno. A ring made for one thread
  // takes operations only after this, from that thread alone (IORING_SETUP_SINGLE_ISSUER:
  // the kernel refuses the others, and a full queue submitted before start() breaks the
  // ring); debug and sanitizer builds check it on every call below.
  int start();
  ~IoRing();
  IoRing(const IoRing&) = delete;
  IoRing& operator=(const IoRing&) = delete;

  // Queue operations for the next submission. A full queue is submitted first; if the
  // kernel takes none of it, the ring is broken (see failure()).
  void queuePoll(int fd, std::uint64_t tag);     // one completion when fd is readable
  void queueReceive(int fd, std::uint64_t tag);  // armed: a completion per datagram
  void queueSend(int fd, const void* data, std::size_t len, std::uint64_t tag);
  void queueCancel(std::uint64_t tagOfOperation);  // its own completion is dropped
  void queueCancelAll();  // every operation in the ring; its own completion is dropped

  // Submits what is queued and waits until at least waitFor completions are there;
  // 0 or -errno.
  int submitAndWait(unsigned waitFor);
  // Copies up to out.size() waiting completions into out and frees their places;
  // how many.
  std::size_t takeCompletions(std::span<Completion> out);
  // Whether a completion of the operation tagged tag waits to be taken; takes none.
  bool completionWaits(std::uint64_t tag);

  // The bytes that a receive completion delivered; valid until recycled.
  std::span<const std::byte> received(const Completion& c) const;
  // Gives a receive completion's buffer back to the kernel.
  void recycle(const Completion& c);

  // The error number that broke the ring, or 0: an operation could not be queued.
  int failure() const noexcept { return failure_; }

  // The tag of the ring's own operations, whose completions mean nothing.
  static constexpr std::uint64_t kIgnoredTag = 0;

 private:
  IoRing() = default;
  io_uring_sqe* nextEntry();
  // The rule of start(), checked.
  void checkIssuer() const noexcept;

  io_uring ring_{};
  bool ringMade_ = false;
  bool started_ = false;
  ThreadCheck issuer_;
  int failure_ = 0;
  // What an operation that cannot be queued is written into.
  std::unique_ptr<io_uring_sqe> spare_ = std::make_unique<io_uring_sqe>();
  io_uring_buf_ring* buffers_ = nullptr;
  std::size_t buffersBytes_ = 0;  // of the buffer ring's own mapping
  unsigned bufferCount_ = 0;
  std::size_t bufferSize_ = 0;
  std::unique_ptr<std::byte[]> bufferSpace_;
};

}  // namespace platform
