#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/datagram_batch.hpp"
#include "platform/error.hpp"
#include "platform/socket_address.hpp"

namespace platform {

class SpareSockets;

// A datagram socket. Blocking sends and receives are for the thread that owns the
// call; tryReceiveBatch() never blocks and is meant for a poller's thread.
//
// Close semantics, which the relay relies on: close() may run on any thread while
// others use the socket. It marks the socket closed and wakes a poller waiting on it;
// from then on every operation fails with "use of closed network connection". The
// descriptor itself is released only by the destructor, so it cannot be reused by a
// new socket while any holder (and so any operation in flight) still has this one.
class UdpSocket {
 public:
  struct Result {
    std::size_t bytes = 0;
    Error err;
  };

  UdpSocket() noexcept = default;
  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();

  // The listening socket on every local address: one IPv6 socket that takes IPv4 too
  // where the system allows it, else an IPv4 socket. Errors read "listen udp :PORT: ...".
  static UdpSocket listenAll(std::uint16_t port, Error& err);
  // A socket bound to one local address, for tests and tools.
  static UdpSocket bindTo(const SocketAddress& local, Error& err);
  // A socket connected to remote from a local address and port that the system picks;
  // made ahead by spares when it has one of remote's family. Errors read
  // "dial udp REMOTE: ...".
  static UdpSocket dial(const SocketAddress& remote, Error& err, SpareSockets* spares = nullptr);

  // Sends one datagram to the given address.
  Result sendTo(const std::byte* data, std::size_t len, const SocketAddress& to);
  // Sends one datagram on a connected socket.
  Result send(const std::byte* data, std::size_t len);

  struct BatchResult {
    std::size_t datagrams = 0;
    bool wouldBlock = false;  // nothing waiting; only from tryReceiveBatch()
    Error err;
  };
  // Receives into the batch's free slots, with senders, waiting for the first
  // datagram and taking what else is queued by then.
  BatchResult receiveBatch(DatagramBatch& batch);
  // Receives at most max datagrams into the batch's free slots if any are waiting,
  // on a connected socket; the slots' addresses are left as they are.
  BatchResult tryReceiveBatch(DatagramBatch& batch, std::size_t max);
  // Sends every datagram of the batch to its slot's address, several to a system call.
  // A datagram that cannot go is tried once on its own, and if that fails too,
  // onError(slot, error) is called for it before the rest go on.
  template <typename OnError>
  void sendEach(DatagramBatch& batch, OnError&& onError);

  // Returns an error when the socket was closed already.
  Error close();
  bool isClosed() const noexcept { return closed_.load(std::memory_order_acquire); }

  int fd() const noexcept { return fd_; }
  SocketAddress localAddress() const;
  SocketAddress remoteAddress() const;

 private:
  explicit UdpSocket(int fd) noexcept : fd_(fd) {}
  // Bound to local; errors read "listen udp WHERE: ...".
  static UdpSocket bindAs(const SocketAddress& local, std::string_view where, Error& err);
  std::string localText() const { return localAddress().text(); }
  // "LOCAL->REMOTE" of a connected socket.
  std::string connectionText() const;
  // Sends slots [from, size()); gives how many went, 0 when the first one failed.
  std::size_t sendBatchFrom(DatagramBatch& batch, std::size_t from);

  int fd_ = -1;
  std::atomic<bool> closed_{false};
};

template <typename OnError>
void UdpSocket::sendEach(DatagramBatch& batch, OnError&& onError) {
  for (std::size_t next = 0; next < batch.size();) {
    next += sendBatchFrom(batch, next);
    if (next < batch.size()) {
      // The datagram at next failed; its own send gives its error.
      if (auto r = sendTo(batch.data(next), batch.length(next), batch.address(next)); r.err) {
        onError(next, r.err);
      }
      ++next;
    }
  }
}

}  // namespace platform
