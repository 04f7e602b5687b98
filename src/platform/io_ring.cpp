/*
 * Wraps one io_uring instance and a registered set of receive buffers, so that polls, receives,
 * sends and cancels are queued first and reach the kernel together. The queue calls each fill an
 * entry from nextEntry() and mark it with a tag, submitAndWait() hands the entries over, and
 * takeCompletions() copies out the results, matched to operations by that tag. A delivered
 * datagram sits in a shared buffer, which received() finds by the id in the completion's flags and
 * recycle() gives back to the kernel. A ring made for one thread starts disabled, so start() must
 * come before the first queued operation.
 */
#include "platform/io_ring.hpp"

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cassert>
#include <cerrno>

namespace platform {

namespace {

constexpr int kBufferGroup = 0;
constexpr std::uint64_t kProbeTag = 1;

// The receive that the probe arms; a second datagram must find it still armed.
bool multishotReceiveWorks(IoRing& ring) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
    return false;
  }
  const char probe = 'p';
  bool works = false;
  // Sent before the receive is armed, so the wait for one completion below has something to return
  // for.
  if (::send(pair[1], &probe, 1, 0) == 1) {
    ring.queueReceive(pair[0], kProbeTag);
    std::array<IoRing::Completion, 1> got{};
    if (ring.submitAndWait(1) == 0 && ring.takeCompletions(got) == 1) {
      works = got[0].tag == kProbeTag && got[0].result == 1 && got[0].more() && got[0].hasBuffer();
      if (got[0].hasBuffer()) {
        ring.recycle(got[0]);
      }
    }
    ring.queueCancel(kProbeTag);
    ring.submitAndWait(0);
  }
  ::close(pair[0]);
  ::close(pair[1]);
  return works;
}

}  // namespace

bool IoRing::available() {
  Error err;
  auto ring = create(4, 2, 64, err);
  return ring && ring->start() == 0 && multishotReceiveWorks(*ring);
}

std::unique_ptr<IoRing> IoRing::create(unsigned entries, unsigned receiveBuffers,
                                       std::size_t bufferSize, Error& err, bool oneThread) {
  std::unique_ptr<IoRing> r(new IoRing());
  // Room for the completions of every armed receive and more: none is ever dropped
  // (IORING_FEAT_NODROP) but an overflow costs the kernel extra work.
  const unsigned common = IORING_SETUP_CQSIZE | IORING_SETUP_SUBMIT_ALL;
  const unsigned deferred =
      IORING_SETUP_R_DISABLED | IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
  int rc = -EINVAL;
  // For oneThread the deferred flags are tried first, and a kernel that answers EINVAL to them
  // gets a second try with the common flags alone. That second ring is enabled from birth, so
  // start() has nothing to do.
  for (unsigned flags : {oneThread ? common | deferred : common, common}) {
    io_uring_params params{};
    params.flags = flags;
    params.cq_entries = entries * 8;
    rc = io_uring_queue_init_params(entries, &r->ring_, &params);
    if (rc != -EINVAL) {
      r->started_ = (flags & IORING_SETUP_R_DISABLED) == 0;
      break;  // made, or refused for a reason that other flags do not change
    }
  }
  if (rc < 0) {
    err = systemError("io_uring_setup", -rc);
    return nullptr;
  }
  r->ringMade_ = true;
  if (receiveBuffers > 0) {
    // The count must be a power of two; the ring of buffer addresses is shared with
    // the kernel and page-aligned.
    unsigned count = 1;
    // Rounds up to a power of two: 100 buffers asked for become 128, and 128 stays 128.
    while (count < receiveBuffers) {
      count *= 2;
    }
    r->buffersBytes_ = count * sizeof(io_uring_buf);
    void* mem = ::mmap(nullptr, r->buffersBytes_, PROT_READ | PROT_WRITE,
                       MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
    if (mem == MAP_FAILED) {
      err = systemError("mmap", errno);
      return nullptr;
    }
    // Stored before the registration, so that the destructor unmaps the memory if that fails.
    r->buffers_ = static_cast<io_uring_buf_ring*>(mem);
    io_uring_buf_ring_init(r->buffers_);
    io_uring_buf_reg reg{};
    reg.ring_addr = reinterpret_cast<std::uint64_t>(mem);
    reg.ring_entries = count;
    reg.bgid = kBufferGroup;
    if (rc = io_uring_register_buf_ring(&r->ring_, &reg, 0); rc < 0) {
      err = systemError("io_uring_register", -rc);
      return nullptr;
    }
    r->bufferCount_ = count;
    r->bufferSize_ = bufferSize;
    // Not zero-filled: a buffer's pages cost memory only once a datagram lands there.
    r->bufferSpace_.reset(new std::byte[count * bufferSize]);
    const int mask = io_uring_buf_ring_mask(count);
    // Buffer i begins at i * bufferSize and carries the id i; received() and recycle() rely on
    // this to get from an id back to its address. The kernel sees none of the buffers until the
    // single advance after the loop.
    for (unsigned i = 0; i < count; ++i) {
      io_uring_buf_ring_add(r->buffers_, r->bufferSpace_.get() + i * bufferSize,
                            static_cast<unsigned>(bufferSize), static_cast<unsigned short>(i), mask,
                            static_cast<int>(i));
    }
    io_uring_buf_ring_advance(r->buffers_, static_cast<int>(count));
  }
  err = Error();
  return r;
}

IoRing::~IoRing() {
  if (ringMade_) {
    io_uring_queue_exit(&ring_);  // ends every operation still armed
  }
  if (buffers_ != nullptr) {
    ::munmap(buffers_, buffersBytes_);
  }
}

int IoRing::start() {
  if (started_) {
    return 0;
  }
  started_ = true;
  // The kernel takes the task that enables the ring as its single issuer, so start() has to run on
  // the thread that will queue and submit.
  issuer_.bindToThisThread();
  // Debian's liburing 2.3 declares io_uring_enable_rings but does not export it.
  const long rc =
      ::syscall(__NR_io_uring_register, ring_.ring_fd, IORING_REGISTER_ENABLE_RINGS, nullptr, 0);
  return rc < 0 ? -errno : 0;
}

void IoRing::checkIssuer() const noexcept {
  issuer_.check();
#if !defined(NDEBUG) || defined(RELAY_THREAD_CHECKS)
  if (!started_) {
    assert(!"an operation queued before the ring's thread started it");
    __builtin_trap();
  }
#endif
}

// With the submission queue full, submits what is queued to make room, in at most three tries;
// EINTR and EAGAIN are worth another try, other errors are not. If no entry comes free, failure_
// keeps the cause and the caller gets the spare entry, which it can fill like any other but which
// never reaches the kernel.
io_uring_sqe* IoRing::nextEntry() {
  checkIssuer();
  io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
  for (int tries = 0; sqe == nullptr && tries < 3; ++tries) {
    if (const int rc = io_uring_submit(&ring_); rc < 0 && rc != -EINTR && rc != -EAGAIN) {
      failure_ = -rc;
      break;
    }
    sqe = io_uring_get_sqe(&ring_);
  }
  if (sqe == nullptr) {
    failure_ = failure_ != 0 ? failure_ : EBUSY;
    return spare_.get();
  }
  return sqe;
}

void IoRing::queuePoll(int fd, std::uint64_t tag) {
  io_uring_sqe* sqe = nextEntry();
  io_uring_prep_poll_add(sqe, fd, POLLIN);
  io_uring_sqe_set_data64(sqe, tag);
}

void IoRing::queueReceive(int fd, std::uint64_t tag) {
  io_uring_sqe* sqe = nextEntry();
  // No address or length is given: the kernel picks a buffer from the group for each datagram, and
  // the one entry keeps delivering until a completion comes without the "more" flag.
  io_uring_prep_recv_multishot(sqe, fd, nullptr, 0, 0);
  sqe->flags |= IOSQE_BUFFER_SELECT;
  sqe->buf_group = kBufferGroup;
  io_uring_sqe_set_data64(sqe, tag);
}

// The bytes are not copied here, so data must stay valid and unchanged until the send's completion
// has come.
void IoRing::queueSend(int fd, const void* data, std::size_t len, std::uint64_t tag) {
  io_uring_sqe* sqe = nextEntry();
  // MSG_DONTWAIT: a send that would have to wait fails at once, as on every other
  // path, rather than waiting in the kernel for room.
  io_uring_prep_send(sqe, fd, data, len, MSG_DONTWAIT);
  io_uring_sqe_set_data64(sqe, tag);
}

// The cancelled operation still ends with a completion under its own tag; the cancel's own result
// comes under kIgnoredTag.
void IoRing::queueCancel(std::uint64_t tagOfOperation) {
  io_uring_sqe* sqe = nextEntry();
  io_uring_prep_cancel64(sqe, tagOfOperation, 0);
  io_uring_sqe_set_data64(sqe, kIgnoredTag);
}

void IoRing::queueCancelAll() {
  io_uring_sqe* sqe = nextEntry();
  io_uring_prep_cancel64(sqe, 0, IORING_ASYNC_CANCEL_ANY | IORING_ASYNC_CANCEL_ALL);
  io_uring_sqe_set_data64(sqe, kIgnoredTag);
}

int IoRing::submitAndWait(unsigned waitFor) {
  checkIssuer();
  const int rc = io_uring_submit_and_wait(&ring_, waitFor);
  return rc < 0 ? rc : 0;
}

// Copies at most out.size() completions and leaves the rest queued: with 10 waiting and room for
// 4, 6 remain for the next call. The advance comes after the copying, because the kernel may then
// reuse those slots.
std::size_t IoRing::takeCompletions(std::span<Completion> out) {
  unsigned head;
  io_uring_cqe* cqe;
  std::size_t n = 0;
  io_uring_for_each_cqe(&ring_, head, cqe) {
    if (n == out.size()) {
      break;
    }
    out[n++] = {cqe->user_data, cqe->res, cqe->flags};
  }
  io_uring_cq_advance(&ring_, static_cast<unsigned>(n));
  return n;
}

// Only looks: nothing is advanced, so takeCompletions() still delivers what was found.
bool IoRing::completionWaits(std::uint64_t tag) {
  unsigned head;
  io_uring_cqe* cqe;
  io_uring_for_each_cqe(&ring_, head, cqe) {
    if (cqe->user_data == tag) {
      return true;
    }
  }
  return false;
}

// The id sits in the upper bits of the flags: with buffers of 2048 bytes, id 3 gives offset 6144.
// A failed receive gives an empty span. The bytes hold only until recycle(), after which the
// kernel may write the next datagram there.
std::span<const std::byte> IoRing::received(const Completion& c) const {
  const unsigned id = c.flags >> IORING_CQE_BUFFER_SHIFT;
  const auto len = static_cast<std::size_t>(c.result > 0 ? c.result : 0);
  return {bufferSpace_.get() + id * bufferSize_, len};
}

void IoRing::recycle(const Completion& c) {
  const unsigned id = c.flags >> IORING_CQE_BUFFER_SHIFT;
  io_uring_buf_ring_add(buffers_, bufferSpace_.get() + id * bufferSize_,
                        static_cast<unsigned>(bufferSize_), static_cast<unsigned short>(id),
                        io_uring_buf_ring_mask(bufferCount_), 0);
  io_uring_buf_ring_advance(buffers_, 1);
}

}  // namespace platform
