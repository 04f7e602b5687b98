/*
 * Keeps a stock of open sockets: refill() tops it up to the target, take() hands over the newest,
 * and the destructor closes what is left.
 */
#include "platform/spare_sockets.hpp"

#include <unistd.h>

#include "platform/socket_options.hpp"

namespace platform {

SpareSockets::~SpareSockets() {
  for (int fd : fds_) {
    ::close(fd);
  }
}

int SpareSockets::take() {
  if (count_.load(std::memory_order_relaxed) == 0) {
    return -1;
  }
  std::lock_guard lock(mutex_);
  // Another take() may have emptied the list since the unlocked count was read.
  if (fds_.empty()) {
    return -1;
  }
  int fd = fds_.back();
  fds_.pop_back();
  count_.store(fds_.size(), std::memory_order_relaxed);
  return fd;
}

void SpareSockets::refill() {
  while (count_.load(std::memory_order_relaxed) < target_) {
    const char* failedCall = nullptr;
    // Opened before the lock is taken, so take() does not wait behind socket creation.
    int fd = openDatagramSocket(family_, failedCall, false);
    if (fd < 0) {
      return;
    }
    std::lock_guard lock(mutex_);
    fds_.push_back(fd);
    count_.store(fds_.size(), std::memory_order_relaxed);
  }
}

}  // namespace platform
