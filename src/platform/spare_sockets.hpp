#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

namespace platform {

// Unconnected datagram sockets made ahead of need by a thread with time to spare, so
// that opening a session's socket costs the main loop a connect() but no socket().
// Holds descriptors only, no ports: a socket binds its port when it connects.
class SpareSockets {
 public:
  SpareSockets(int family, std::size_t target) : family_(family), target_(target) {}
  ~SpareSockets();
  SpareSockets(const SpareSockets&) = delete;
  SpareSockets& operator=(const SpareSockets&) = delete;

  // A socket with the relay's options set, or -1 when none is spare.
  int take();
  // Makes sockets until target are spare; stops at the first that the system refuses
  // (out of descriptors), leaving that failure to the next open that needs one.
  void refill();

 private:
  const int family_;
  const std::size_t target_;
  std::atomic<std::size_t> count_{0};  // lets refill() see at a glance that it has nothing to do
  std::mutex mutex_;
  std::vector<int> fds_;  // guarded by mutex_
};

}  // namespace platform
