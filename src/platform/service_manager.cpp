#include "platform/service_manager.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace platform {

namespace {

constexpr int kFirstPassedFd = 3;  // SD_LISTEN_FDS_START

// Called at start-up only, before any other thread exists.
std::string takeVariable(const char* name) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
  std::string text = value != nullptr ? value : "";
  ::unsetenv(name);  // NOLINT(concurrency-mt-unsafe)
  return text;
}

// A non-negative whole number, or -1.
long parseCount(std::string_view text) {
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string_view::npos) {
    return -1;
  }
  return std::strtol(std::string(text).c_str(), nullptr, 10);
}

// The most descriptors this process may have open: its hard RLIMIT_NOFILE.
long descriptorLimit() {
  constexpr long kKernelMost = 1L << 20;  // NOTE: the kernel's default fs.nr_open
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max == RLIM_INFINITY) {
    return kKernelMost;
  }
  return static_cast<long>(limit.rlim_max);
}

int connectNotifySocket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() < 2 || path.size() >= sizeof addr.sun_path ||
      (path[0] != '/' && path[0] != '@')) {
    return -1;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (path[0] == '@') {
    addr.sun_path[0] = '\0';  // an abstract address
  }
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

ServiceManager::ServiceManager() {
  const std::string pid = takeVariable("LISTEN_PID");
  const std::string count = takeVariable("LISTEN_FDS");
  const std::string names = takeVariable("LISTEN_FDNAMES");
  const std::string notifyPath = takeVariable("NOTIFY_SOCKET");
  passed_ = parsePassed(pid, count, names, static_cast<long>(::getpid()), descriptorLimit());
  for (const Passed& p : passed_) {
    ::fcntl(p.fd, F_SETFD, FD_CLOEXEC);
  }
  if (!notifyPath.empty()) {
    notifyFd_ = connectNotifySocket(notifyPath);
  }
}

std::vector<ServiceManager::Passed> ServiceManager::parsePassed(std::string_view pid,
                                                                std::string_view count,
                                                                std::string_view names, long self,
                                                                long openLimit) {
  std::vector<Passed> passed;
  // Passed descriptors are this process's only if it is the one they were meant for.
  // A count past the descriptors it may hold cannot be right: only those it may hold
  // are taken, rather than a list of up to a billion.
  const long n = std::min(parseCount(count), openLimit - kFirstPassedFd);
  if (n > 0 && parseCount(pid) == self) {
    std::size_t from = 0;
    for (long i = 0; i < n; ++i) {
      const std::size_t to = std::min(names.find(':', from), names.size());
      const int fd = kFirstPassedFd + static_cast<int>(i);
      passed.push_back({fd, from < names.size() ? std::string(names.substr(from, to - from)) : ""});
      from = to + 1;
    }
  }
  return passed;
}

ServiceManager::~ServiceManager() {
  if (notifyFd_ >= 0) {
    ::close(notifyFd_);
  }
}

std::vector<ServiceManager::Passed> ServiceManager::takePassed() { return std::move(passed_); }

int ServiceManager::store(int fd, std::string_view name) const {
  return notify("FDSTORE=1\nFDNAME=" + std::string(name), fd);
}

int ServiceManager::forget(std::string_view name) const {
  return notify("FDSTOREREMOVE=1\nFDNAME=" + std::string(name), -1);
}

int ServiceManager::barrier(int waitMilliseconds) const {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    return errno;
  }
  // NOTE: the manager closes the descriptors of a BARRIER=1 message once it has handled
  // it, and handles messages in order (systemd 246 and later; sd_notify_barrier).
  int errnum = notify("BARRIER=1", pipeFds[1]);
  ::close(pipeFds[1]);
  if (errnum == 0) {
    pollfd p{pipeFds[0], 0, 0};
    int n;
    do {
      n = ::poll(&p, 1, waitMilliseconds);
    } while (n < 0 && errno == EINTR);
    errnum = n < 0 ? errno : n == 0 ? ETIMEDOUT : 0;
  }
  ::close(pipeFds[0]);
  return errnum;
}

int ServiceManager::notify(std::string_view message, int fd) const {
  // The manager's queue is short (net.unix.max_dgram_qlen, 10 here) and it reads it
  // between other work: a refused message goes again after a short pause, a few times.
  constexpr int kTries = 50;
  constexpr auto kPause = std::chrono::milliseconds(2);
  int errnum = EAGAIN;
  for (int i = 0; i < kTries && errnum == EAGAIN; ++i) {
    if (i > 0) {
      std::this_thread::sleep_for(kPause);
    }
    errnum = notifyOnce(message, fd);
  }
  return errnum;
}

int ServiceManager::notifyOnce(std::string_view message, int fd) const {
  if (notifyFd_ < 0) {
    return ENOTCONN;
  }
  iovec iov{const_cast<char*>(message.data()), message.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))];
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  // The service manager reads the sender's credentials itself (SO_PASSCRED).
  ssize_t n;
  do {
    n = ::sendmsg(notifyFd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? errno : 0;
}

}  // namespace platform
