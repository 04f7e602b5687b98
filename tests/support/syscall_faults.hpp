#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace testsupport {

// Failures injected into the relay's system calls in the unit-test binary, which links
// them in place of the real ones (ld --wrap): the product itself has no seam to pay for.
// ioUringSend: a send queued on an io_uring, turned into a no-op that completes with the
// error (IORING_NOP_INJECT_RESULT) just before the ring is submitted, so that it fails
// as a send that did not leave, in the kernel's own way.
// recvmsg: the session store's takes out of a descriptor queue (peeks included: see
// CallSite::flags).
enum class Call { epollCtlAdd, recvmmsg, sendmmsg, sendmsg, ioUringSend, recvmsg };

// The next `times` calls of call on fd (any fd but exceptFd when fd is -1) fail with
// errnum; then the calls are real again.
void injectFailure(Call call, int errnum, int fd, int exceptFd = -1, int times = 1);
// Forgets every failure to inject, the chooser and the observers below.
void clearFailures();

// One wrapped call about to be made, for a chooser of failures.
struct CallSite {
  Call call;
  int fd;
  // A send's first datagram (an io_uring send's only one), as handed to the system;
  // empty for the other calls.
  std::span<const std::byte> datagram;
  int flags = 0;  // a receive's flags (MSG_PEEK)
};
// Asked about every wrapped call that no injectFailure() entry claims, on the thread
// that makes it: the errno to fail it with, or 0 for the real call. For a test that
// picks its failures at random as it goes.
void chooseFailures(std::function<int(const CallSite&)> chooser);

// What became of one datagram that a wrapped send handed to the system.
struct SendOutcome {
  static constexpr int kNotKnown = -1;  // an io_uring send that completed after its submission

  Call call;
  int fd;
  std::span<const std::byte> datagram;  // valid during the observer's call only
  int errnum;                           // 0: it left; else the error, or kNotKnown
  bool injected;
};
// Called for every datagram that a wrapped send call tried, on the thread that sent
// it: those that left, and the one that failed. A sendmmsg that sent some of its
// datagrams did not try the rest, as far as its caller can tell.
void observeSends(std::function<void(const SendOutcome&)> observer);

// Called for every datagram that a wrapped recvmmsg delivered, on the thread that
// received it, with the bytes that call gave (valid during the observer's call only).
void observeReceives(std::function<void(int fd, std::span<const std::byte>)> observer);

// Asked about every datagram that a wrapped recvmmsg delivered, on the thread that
// received it, before the observer: the mark to give it in place of the one the system
// gave, where its socket asks for marks (SO_RCVMARK). For a stand-in of whatever marks
// datagrams on their way in.
void markReceives(
    std::function<std::uint32_t(int fd, const msghdr& h, std::span<const std::byte>)> mark);

// Standard error captured for the life of the object: the lines the process-wide
// logger writes, without their date and time.
class CapturedLog {
 public:
  CapturedLog();
  ~CapturedLog();
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::vector<std::string> messages();
  // The lines written since the last call (since capture began, the first time).
  std::vector<std::string> newMessages();

 private:
  int saved_ = -1;
  std::string path_;
  long long readUpTo_ = 0;  // bytes of the file that newMessages() has given
};

}  // namespace testsupport
