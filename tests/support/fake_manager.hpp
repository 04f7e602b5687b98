#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/service_manager.hpp"

namespace testsupport {

// A stand-in for the service manager's side of NOTIFY_SOCKET that keeps what it is
// given as systemd does: descriptors stored by name, at most storeMax of them (a
// descriptor beyond, or one it holds already, is closed and not kept, with nothing
// said), removed by every name's descriptors at once, barriers answered. Sets
// NOTIFY_SOCKET for the process (again with announce(): the relay's manager takes it
// out of the environment); start() answers on a thread.
class FakeManager {
 public:
  // The unit's FileDescriptorStoreMax= as shipped.
  static constexpr std::size_t kShippedStoreMax = 8;

  explicit FakeManager(std::size_t storeMax = kShippedStoreMax) : storeMax_(storeMax) {
    path_ = "/tmp/udp-relay-notify-" + std::to_string(::getpid()) + "-" + std::to_string(count_++);
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ::unlink(path_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    announce();
  }
  void announce() const { ::setenv("NOTIFY_SOCKET", path_.c_str(), 1); }
  ~FakeManager() {
    stop();
    for (auto& [name, fd] : stored_) {
      ::close(fd);
    }
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  void start() {
    running_ = true;
    thread_ = std::thread([this] {
      while (running_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) {
          handleOne();
        }
      }
    });
  }
  void stop() {
    running_ = false;
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  // What the store holds, as the manager passes it to the next run (duplicates).
  std::vector<platform::ServiceManager::Passed> passed() {
    std::lock_guard lock(mutex_);
    std::vector<platform::ServiceManager::Passed> out;
    for (auto& [name, fd] : stored_) {
      out.push_back({::fcntl(fd, F_DUPFD_CLOEXEC, 3), name});
    }
    return out;
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (auto& [name, fd] : stored_) {
      out.push_back(name);
    }
    return out;
  }
  std::vector<std::string> removed() {
    std::lock_guard lock(mutex_);
    return removed_;
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  void handleOne() {
    // A barrier is answered by closing its pipe, the very last thing done here, once
    // everything of this message is freed: a test may fork as soon as it sees the
    // answer, and a fork while this thread holds the allocator's lock would leave the
    // child stuck at its first allocation.
    std::array<int, 16> toClose{};
    const std::size_t closing = takeOne(toClose);
    for (std::size_t i = 0; i < closing; ++i) {
      ::close(toClose[i]);
    }
  }
  // Handles a message; the descriptors to close after it.
  std::size_t takeOne(std::array<int, 16>& toClose) {
    char buf[4096];
    iovec iov{buf, sizeof buf - 1};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int) * 16)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0) {
      return 0;
    }
    std::size_t count = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_type == SCM_RIGHTS) {
        for (std::size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
          if (count < toClose.size()) {
            std::memcpy(&toClose[count++], CMSG_DATA(c) + i * sizeof(int), sizeof(int));
          }
        }
      }
    }
    const std::string text(buf, static_cast<std::size_t>(n));
    const std::size_t at = text.find("FDNAME=");
    const std::string name = at == std::string::npos ? "" : text.substr(at + 7);
    std::lock_guard lock(mutex_);
    if (text.starts_with("FDSTORE=1") && count == 1) {
      if (stored_.size() < storeMax_ && !holdsLocked(toClose[0])) {
        stored_.emplace_back(name, toClose[0]);
        return 0;
      }
      return count;
    }
    if (text.starts_with("FDSTOREREMOVE=1")) {
      removed_.push_back(name);
      for (auto it = stored_.begin(); it != stored_.end();) {
        if (it->first == name) {
          ::close(it->second);
          it = stored_.erase(it);
        } else {
          ++it;
        }
      }
    }
    return count;  // a barrier's pipe among them
  }
  bool holdsLocked(int fd) const {
    struct stat a {};
    struct stat b {};
    if (::fstat(fd, &a) != 0) {
      return false;
    }
    for (const auto& [name, held] : stored_) {
      if (::fstat(held, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
        return true;
      }
    }
    return false;
  }

  static inline int count_ = 0;  // several in one test process
  std::size_t storeMax_;
  std::string path_;
  int fd_ = -1;
  std::atomic<bool> running_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, int>> stored_;
  std::vector<std::string> removed_;
};

}  // namespace testsupport
