/*
 * Stands between the program and the kernel through the linker's --wrap option: it makes chosen
 * epoll, socket and io_uring calls fail and reports what real sends and receives did. The epoll
 * and socket wrappers ask failureFor, which tries the queued faults and then the chooser, and on
 * an error they return without the real call. Sends queued on an io_uring are rewritten before
 * submission instead. Faults and callbacks are shared by all threads under faultsMutex, but
 * callbacks run after it is released. CapturedLog is separate: it points standard error at a file
 * and reads the log lines back.
 */
#include "support/syscall_faults.hpp"

#include <fcntl.h>
#include <liburing.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/logger.hpp"

extern "C" {
// With --wrap, these names lead to the wrapped functions themselves. A call by the plain name
// would come back to the wrapper.
int __real_epoll_ctl(int epfd, int op, int fd, epoll_event* event);
int __real_recvmmsg(int fd, mmsghdr* vec, unsigned vlen, int flags, timespec* timeout);
int __real_sendmmsg(int fd, mmsghdr* vec, unsigned vlen, int flags);
ssize_t __real_sendmsg(int fd, const msghdr* msg, int flags);
ssize_t __real_recvmsg(int fd, msghdr* msg, int flags);
int __real_io_uring_submit(io_uring* ring);
int __real_io_uring_submit_and_wait(io_uring* ring, unsigned waitFor);
}

namespace testsupport {

namespace {

// An fd of 0 or more picks that descriptor alone; a negative one picks every descriptor but
// exceptFd. times counts the matches left, and the entry goes when it reaches 0, so one that
// starts at 0 or below stays until clearFailures.
struct Fault {
  Call call;
  int errnum;
  int fd;
  int exceptFd;
  int times;
};

using Chooser = std::function<int(const CallSite&)>;
using Observer = std::function<void(const SendOutcome&)>;
using ReceiveObserver = std::function<void(int, std::span<const std::byte>)>;

std::mutex faultsMutex;
std::vector<Fault> faults;                               // guarded by faultsMutex
// Shared pointers let a thread copy the callback under the lock and call it afterwards, even if it
// is replaced meanwhile. A callback can therefore still be running just after clearFailures
// returns.
std::shared_ptr<const Chooser> chooser;                  // guarded by faultsMutex
std::shared_ptr<const Observer> observer;                // guarded by faultsMutex
std::shared_ptr<const ReceiveObserver> receiveObserver;  // guarded by faultsMutex
using ReceiveMarker = std::function<std::uint32_t(int, const msghdr&, std::span<const std::byte>)>;
std::shared_ptr<const ReceiveMarker> receiveMarker;  // guarded by faultsMutex

// The errno that this call is to fail with, or 0.
int failureFor(Call call, int fd, std::span<const std::byte> datagram = {}, int flags = 0) {
  std::shared_ptr<const Chooser> choose;
  {
    std::lock_guard lock(faultsMutex);
    // The oldest matching fault wins. Two faults for the same call and descriptor with times 1 are
    // used one after the other, each by one call.
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      const bool matches = it->call == call && (it->fd >= 0 ? fd == it->fd : fd != it->exceptFd);
      if (matches) {
        // Copied out first, because erase may destroy the entry before the return.
        const int errnum = it->errnum;
        if (--it->times == 0) {
          faults.erase(it);
        }
        return errnum;
      }
    }
    // Reached only when no queued fault matched, so faults take precedence over the chooser.
    choose = chooser;
  }
  // Outside the lock: a chooser may take its own.
  return choose ? (*choose)(CallSite{call, fd, datagram, flags}) : 0;
}

std::shared_ptr<const Observer> currentObserver() {
  std::lock_guard lock(faultsMutex);
  return observer;
}

// Looks at the first buffer only: of a message spread over several, callbacks see the first piece.
std::span<const std::byte> firstBuffer(const msghdr& h) {
  if (h.msg_iovlen == 0 || h.msg_iov == nullptr) {
    return {};
  }
  return {static_cast<const std::byte*>(h.msg_iov[0].iov_base), h.msg_iov[0].iov_len};
}

// Tells the observer what a real sendmmsg or sendmsg did: r datagrams sent, or failed
// with errnum when r < 0. errno is kept for the caller.
void observeReal(Call call, int fd, const mmsghdr* vec, int r, int errnum) {
  const auto seen = currentObserver();
  if (!seen) {
    return;
  }
  // sendmmsg fails as a whole only when its first message does, so an error is told with vec[0]
  // alone. If 3 of 5 were sent, those 3 are reported and the other 2 are not mentioned.
  if (r < 0) {
    (*seen)(SendOutcome{call, fd, firstBuffer(vec[0].msg_hdr), errnum, false});
  }
  for (int i = 0; i < r; ++i) {
    (*seen)(SendOutcome{call, fd, firstBuffer(vec[i].msg_hdr), 0, false});
  }
  errno = errnum;
}

// IORING_NOP_INJECT_RESULT (Linux 6.7): the no-op completes with the result in its
// len; newer than liburing 2.3's header. nop_flags shares rw_flags' place.
constexpr unsigned kNopInjectResult = 1U << 0;

// Kept because the ring's entry can be reused once submitted. datagram is a view of the sender's
// buffer, not a copy, so that buffer has to stay alive until observeSubmitted has run.
struct QueuedSend {
  std::uint64_t tag;
  int fd;
  std::span<const std::byte> datagram;
};

// Turns the not yet submitted sends that are to fail into no-ops completing with the
// error, their tags and flags kept, so that the ring's owner sees a send that failed
// and never left. Touches no other operation. Gives the sends left as they were.
std::vector<QueuedSend> injectIntoQueuedSends(io_uring* ring) {
  std::vector<QueuedSend> real;
  const auto seen = currentObserver();
  io_uring_sq& sq = ring->sq;
  // Head and tail count on without being reduced to the ring's size, and may wrap, so the loop
  // compares for inequality and the mask finds the slot: with 8 entries, index 9 is slot 1.
  for (unsigned i = sq.sqe_head; i != sq.sqe_tail; ++i) {
    io_uring_sqe* sqe = &sq.sqes[i & sq.ring_mask];
    if (sqe->opcode != IORING_OP_SEND) {
      continue;
    }
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the address the send was given
    const std::span<const std::byte> datagram(reinterpret_cast<const std::byte*>(sqe->addr),
                                              sqe->len);
    const int errnum = failureFor(Call::ioUringSend, sqe->fd, datagram);
    if (errnum == 0) {
      real.push_back({sqe->user_data, sqe->fd, datagram});
      continue;
    }
    // The last field is true for a failure made here and false for an outcome of the real call.
    if (seen) {
      (*seen)(SendOutcome{Call::ioUringSend, sqe->fd, datagram, errnum, true});
    }
    // Saved before the entry is cleared: the owner recognises its operation by the tag, and the
    // flags carry such things as links to the next entry.
    const std::uint64_t tag = sqe->user_data;
    const std::uint8_t flags = sqe->flags;
    std::memset(sqe, 0, sizeof *sqe);
    sqe->opcode = IORING_OP_NOP;
    sqe->fd = -1;
    sqe->flags = flags;
    sqe->user_data = tag;
    // len is unsigned, so the negative result is stored as its bit pattern: errno 11 becomes
    // 0xfffffff5, which the kernel reads back as -11.
    sqe->len = static_cast<std::uint32_t>(-errnum);
    sqe->rw_flags = static_cast<int>(kNopInjectResult);
  }
  return real;
}

// Tells the observer the outcome of the real sends just submitted, read from their
// completions without taking them; sends still running are not known yet.
void observeSubmitted(io_uring* ring, const std::vector<QueuedSend>& sends) {
  const auto seen = currentObserver();
  if (!seen || sends.empty()) {
    return;
  }
  std::unordered_map<std::uint64_t, int> results;
  // The acquire load pairs with the kernel's release of the tail, so every entry before it is
  // completely written when read here.
  const unsigned tail = __atomic_load_n(ring->cq.ktail, __ATOMIC_ACQUIRE);
  for (unsigned h = *ring->cq.khead; h != tail; ++h) {
    const io_uring_cqe& cqe = ring->cq.cqes[h & ring->cq.ring_mask];
    // emplace keeps the oldest completion of a tag, so matching relies on tags being distinct
    // among the completions still in the ring.
    results.emplace(cqe.user_data, cqe.res);
  }
  for (const QueuedSend& s : sends) {
    const auto it = results.find(s.tag);
    // A result of -11 is told as 11, and a byte count as 0.
    const int errnum =
        it == results.end() ? SendOutcome::kNotKnown : (it->second < 0 ? -it->second : 0);
    (*seen)(SendOutcome{Call::ioUringSend, s.fd, s.datagram, errnum, false});
  }
}

}  // namespace

void injectFailure(Call call, int errnum, int fd, int exceptFd, int times) {
  std::lock_guard lock(faultsMutex);
  faults.push_back({call, errnum, fd, exceptFd, times});
}

void clearFailures() {
  std::lock_guard lock(faultsMutex);
  faults.clear();
  chooser.reset();
  observer.reset();
  receiveObserver.reset();
  receiveMarker.reset();
}

void chooseFailures(std::function<int(const CallSite&)> choose) {
  std::lock_guard lock(faultsMutex);
  // An empty function is stored as a null pointer, so the null checks at the places of use
  // suffice; calling an empty std::function would throw.
  chooser = choose ? std::make_shared<const Chooser>(std::move(choose)) : nullptr;
}

void observeSends(std::function<void(const SendOutcome&)> observe) {
  std::lock_guard lock(faultsMutex);
  observer = observe ? std::make_shared<const Observer>(std::move(observe)) : nullptr;
}

void observeReceives(std::function<void(int, std::span<const std::byte>)> observe) {
  std::lock_guard lock(faultsMutex);
  receiveObserver = observe ? std::make_shared<const ReceiveObserver>(std::move(observe)) : nullptr;
}

void markReceives(
    std::function<std::uint32_t(int, const msghdr&, std::span<const std::byte>)> mark) {
  std::lock_guard lock(faultsMutex);
  receiveMarker = mark ? std::make_shared<const ReceiveMarker>(std::move(mark)) : nullptr;
}

// Gives the datagrams that a real recvmmsg delivered the marks the marker says, in their
// SO_MARK control messages (where the socket asks for marks).
void markReceived(int fd, mmsghdr* vec, int n) {
  std::shared_ptr<const ReceiveMarker> marker;
  {
    std::lock_guard lock(faultsMutex);
    marker = receiveMarker;
  }
  if (!marker) {
    return;
  }
  for (int i = 0; i < n; ++i) {
    msghdr& h = vec[i].msg_hdr;
    const std::span<const std::byte> buffer = firstBuffer(h);
    // msg_len covers the whole message and can exceed the first buffer, while first() may not be
    // asked for more than the span holds.
    const std::uint32_t mark =
        (*marker)(fd, h, buffer.first(std::min<std::size_t>(buffer.size(), vec[i].msg_len)));
    // Overwrites a mark that the kernel delivered and adds none. Without such a control message
    // the marker has still run, but its value goes nowhere.
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_MARK) {
        std::memcpy(CMSG_DATA(c), &mark, sizeof mark);
      }
    }
  }
}

// Tells the receive observer what a real recvmmsg delivered.
void observeReceived(int fd, const mmsghdr* vec, int n) {
  std::shared_ptr<const ReceiveObserver> seen;
  {
    std::lock_guard lock(faultsMutex);
    seen = receiveObserver;
  }
  if (!seen) {
    return;
  }
  for (int i = 0; i < n; ++i) {
    const std::span<const std::byte> buffer = firstBuffer(vec[i].msg_hdr);
    (*seen)(fd, buffer.first(std::min<std::size_t>(buffer.size(), vec[i].msg_len)));
  }
}

CapturedLog::CapturedLog() {
  // The path holds only the pid, so one process should have one CapturedLog at a time; a second
  // would truncate the first one's file.
  path_ = std::filesystem::temp_directory_path() /
          ("udp-relay-unit-" + std::to_string(::getpid()) + ".log");
  // Messages logged earlier are written out first, so that they reach the old standard error. The
  // destructor flushes before switching back, so that later ones still land in the file.
  platform::Logger::instance().flush(std::chrono::seconds(5));
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // This duplicate keeps the old standard error open while descriptor 2 refers to the file.
  saved_ = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

CapturedLog::~CapturedLog() {
  platform::Logger::instance().flush(std::chrono::seconds(5));
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  ::unlink(path_.c_str());
}

namespace {

// Cuts the 20 characters of date and time; a shorter line cannot hold them and is kept whole.
std::string withoutTime(const std::string& line) {
  return line.size() >= 20 ? line.substr(20) : line;
}

}  // namespace

// Reads from the start of the file on each call and leaves readUpTo_ alone, so it can be mixed
// with newMessages.
std::vector<std::string> CapturedLog::messages() {
  platform::Logger::instance().flush(std::chrono::seconds(5));
  std::vector<std::string> out;
  std::ifstream in(path_);
  for (std::string line; std::getline(in, line);) {
    out.push_back(withoutTime(line));
  }
  return out;
}

std::vector<std::string> CapturedLog::newMessages() {
  platform::Logger::instance().flush(std::chrono::seconds(5));
  std::vector<std::string> out;
  std::ifstream in(path_);
  in.seekg(readUpTo_);
  // Whole lines only: one being written waits for the next call.
  for (std::string line; std::getline(in, line) && !in.eof();) {
    // The extra 1 is the newline that getline removes: a line of 30 characters moves the offset by
    // 31.
    readUpTo_ += static_cast<long long>(line.size()) + 1;
    out.push_back(withoutTime(line));
  }
  return out;
}

}  // namespace testsupport

using testsupport::Call;

extern "C" {

int __wrap_epoll_ctl(int epfd, int op, int fd, epoll_event* event) {
  // Changes and removals always go to the real call; only adding a descriptor can be made to fail.
  if (op == EPOLL_CTL_ADD) {
    if (const int e = testsupport::failureFor(Call::epollCtlAdd, fd)) {
      errno = e;
      return -1;
    }
  }
  return __real_epoll_ctl(epfd, op, fd, event);
}

int __wrap_recvmmsg(int fd, mmsghdr* vec, unsigned vlen, int flags, timespec* timeout) {
  if (const int e = testsupport::failureFor(Call::recvmmsg, fd)) {
    errno = e;
    return -1;
  }
  const int saved = errno;
  const int n = __real_recvmmsg(fd, vec, vlen, flags, timeout);
  if (n > 0) {
    testsupport::markReceived(fd, vec, n);
    testsupport::observeReceived(fd, vec, n);
    // The marker and the observer may change errno, so a successful receive puts back the value
    // from before the call.
    errno = saved;
  }
  return n;
}

int __wrap_sendmmsg(int fd, mmsghdr* vec, unsigned vlen, int flags) {
  // With a vlen of 0 there is no vec[0] to read, so the choice is made on an empty span.
  const std::span<const std::byte> first =
      vlen > 0 ? testsupport::firstBuffer(vec[0].msg_hdr) : std::span<const std::byte>();
  // Decided once for the batch, by its first datagram. A failure here means that none of the
  // messages left.
  if (const int e = testsupport::failureFor(Call::sendmmsg, fd, first)) {
    if (vlen > 0) {
      if (const auto seen = testsupport::currentObserver()) {
        (*seen)(testsupport::SendOutcome{Call::sendmmsg, fd, first, e, true});
      }
    }
    errno = e;
    return -1;
  }
  const int r = __real_sendmmsg(fd, vec, vlen, flags);
  if (vlen > 0) {
    testsupport::observeReal(Call::sendmmsg, fd, vec, r, errno);
  }
  return r;
}

ssize_t __wrap_sendmsg(int fd, const msghdr* msg, int flags) {
  const std::span<const std::byte> datagram = testsupport::firstBuffer(*msg);
  if (const int e = testsupport::failureFor(Call::sendmsg, fd, datagram)) {
    if (const auto seen = testsupport::currentObserver()) {
      (*seen)(testsupport::SendOutcome{Call::sendmsg, fd, datagram, e, true});
    }
    errno = e;
    return -1;
  }
  const ssize_t n = __real_sendmsg(fd, msg, flags);
  // Wrapped as a batch of one, because observeReal counts datagrams and not bytes: 1200 bytes sent
  // are passed on as 1.
  mmsghdr one{};
  one.msg_hdr = *msg;
  testsupport::observeReal(Call::sendmsg, fd, &one, n < 0 ? -1 : 1, errno);
  return n;
}

ssize_t __wrap_recvmsg(int fd, msghdr* msg, int flags) {
  // The flags go along so that a chooser can tell kinds of reads apart, such as those with
  // MSG_ERRQUEUE.
  if (const int e = testsupport::failureFor(Call::recvmsg, fd, {}, flags)) {
    errno = e;
    return -1;
  }
  return __real_recvmsg(fd, msg, flags);
}

int __wrap_io_uring_submit(io_uring* ring) {
  // Must precede the real submit, after which the kernel may already have taken the entries.
  // liburing returns its errors as negative values, so errno needs no care here.
  const auto sends = testsupport::injectIntoQueuedSends(ring);
  const int rc = __real_io_uring_submit(ring);
  testsupport::observeSubmitted(ring, sends);
  return rc;
}

int __wrap_io_uring_submit_and_wait(io_uring* ring, unsigned waitFor) {
  const auto sends = testsupport::injectIntoQueuedSends(ring);
  const int rc = __real_io_uring_submit_and_wait(ring, waitFor);
  // The completions waited for may belong to other operations in the ring, so a send's outcome can
  // still be unknown here.
  testsupport::observeSubmitted(ring, sends);
  return rc;
}

}  // extern "C"
