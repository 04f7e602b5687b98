#pragma once

#include <string>
#include <vector>

namespace testsupport {

// Failures injected into the relay's system calls in the unit-test binary, which links
// them in place of the real ones (ld --wrap): the product itself has no seam to pay for.
enum class Call { epollCtlAdd, recvmmsg, sendmmsg, sendmsg };

// The next `times` calls of call on fd (any fd but exceptFd when fd is -1) fail with
// errnum; then the calls are real again.
void injectFailure(Call call, int errnum, int fd, int exceptFd = -1, int times = 1);
void clearFailures();

// Standard error captured for the life of the object: the lines the process-wide
// logger writes, without their date and time.
class CapturedLog {
 public:
  CapturedLog();
  ~CapturedLog();
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::vector<std::string> messages();

 private:
  int saved_ = -1;
  std::string path_;
};

}  // namespace testsupport
