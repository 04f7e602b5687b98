#include "support/syscall_faults.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/logger.hpp"

extern "C" {
int __real_epoll_ctl(int epfd, int op, int fd, epoll_event* event);
int __real_recvmmsg(int fd, mmsghdr* vec, unsigned vlen, int flags, timespec* timeout);
int __real_sendmmsg(int fd, mmsghdr* vec, unsigned vlen, int flags);
ssize_t __real_sendmsg(int fd, const msghdr* msg, int flags);
}

namespace testsupport {

namespace {

struct Fault {
  Call call;
  int errnum;
  int fd;
  int exceptFd;
  int times;
};

std::mutex faultsMutex;
std::vector<Fault> faults;  // guarded by faultsMutex

// The errno that this call is to fail with, or 0.
int takeFailure(Call call, int fd) {
  std::lock_guard lock(faultsMutex);
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    const bool matches = it->call == call && (it->fd >= 0 ? fd == it->fd : fd != it->exceptFd);
    if (matches) {
      const int errnum = it->errnum;
      if (--it->times == 0) {
        faults.erase(it);
      }
      return errnum;
    }
  }
  return 0;
}

}  // namespace

void injectFailure(Call call, int errnum, int fd, int exceptFd, int times) {
  std::lock_guard lock(faultsMutex);
  faults.push_back({call, errnum, fd, exceptFd, times});
}

void clearFailures() {
  std::lock_guard lock(faultsMutex);
  faults.clear();
}

CapturedLog::CapturedLog() {
  path_ = std::filesystem::temp_directory_path() /
          ("udp-relay-unit-" + std::to_string(::getpid()) + ".log");
  platform::Logger::instance().flush(std::chrono::seconds(5));
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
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

std::vector<std::string> CapturedLog::messages() {
  platform::Logger::instance().flush(std::chrono::seconds(5));
  std::vector<std::string> out;
  std::ifstream in(path_);
  for (std::string line; std::getline(in, line);) {
    out.push_back(line.size() >= 20 ? line.substr(20) : line);
  }
  return out;
}

}  // namespace testsupport

using testsupport::Call;

extern "C" {

int __wrap_epoll_ctl(int epfd, int op, int fd, epoll_event* event) {
  if (op == EPOLL_CTL_ADD) {
    if (const int e = testsupport::takeFailure(Call::epollCtlAdd, fd)) {
      errno = e;
      return -1;
    }
  }
  return __real_epoll_ctl(epfd, op, fd, event);
}

int __wrap_recvmmsg(int fd, mmsghdr* vec, unsigned vlen, int flags, timespec* timeout) {
  if (const int e = testsupport::takeFailure(Call::recvmmsg, fd)) {
    errno = e;
    return -1;
  }
  return __real_recvmmsg(fd, vec, vlen, flags, timeout);
}

int __wrap_sendmmsg(int fd, mmsghdr* vec, unsigned vlen, int flags) {
  if (const int e = testsupport::takeFailure(Call::sendmmsg, fd)) {
    errno = e;
    return -1;
  }
  return __real_sendmmsg(fd, vec, vlen, flags);
}

ssize_t __wrap_sendmsg(int fd, const msghdr* msg, int flags) {
  if (const int e = testsupport::takeFailure(Call::sendmsg, fd)) {
    errno = e;
    return -1;
  }
  return __real_sendmsg(fd, msg, flags);
}

}  // extern "C"
