#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/error.hpp"
#include "platform/io_ring.hpp"

namespace platform {

// Sends datagrams on many connected sockets in one system call (io_uring), where a
// sendmmsg serves one socket only. A send that would have to wait fails at once.
// Every outcome is known when send() returns, so the datagrams' buffers may be reused
// then.
class BatchSender {
 public:
  // The error names the call that failed.
  static std::unique_ptr<BatchSender> create(Error& err);

  // Queues one datagram for the connected socket fd.
  void queue(int fd, const std::byte* data, std::size_t len);
  // Sends everything queued, in order.
  void send();
  // After send(), the outcome of the i-th datagram queued: 0 if it went, else the
  // error number.
  int errnum(std::size_t i) const { return outcomes_[i]; }
  std::size_t size() const { return outcomes_.size(); }
  // Forgets what was sent.
  void clear() { outcomes_.clear(); }

 private:
  explicit BatchSender(std::unique_ptr<IoRing> ring) : ring_(std::move(ring)) {}

  static constexpr int kNotKnown = -1;
  std::unique_ptr<IoRing> ring_;
  std::vector<int> outcomes_;  // by order queued; a send's tag is its place plus one
};

}  // namespace platform
