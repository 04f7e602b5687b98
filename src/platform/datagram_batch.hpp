#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "platform/socket_address.hpp"

namespace platform {

// Slots for several datagrams, for one recvmmsg or sendmmsg call: each slot has a
// buffer of slotSize bytes, the datagram's length and an address (the sender of a
// received datagram, or the destination of one to send). The buffers are allocated
// but not zero-filled, so a slot's pages cost memory only once a datagram uses them.
class DatagramBatch {
 public:
  DatagramBatch(std::size_t slots, std::size_t slotSize);
  DatagramBatch(const DatagramBatch&) = delete;
  DatagramBatch& operator=(const DatagramBatch&) = delete;

  std::size_t capacity() const noexcept { return headers_.size(); }
  std::size_t size() const noexcept { return size_; }
  std::size_t free() const noexcept { return capacity() - size_; }
  bool full() const noexcept { return size_ == capacity(); }
  void clear() noexcept { size_ = 0; }

  std::byte* data(std::size_t i) noexcept { return buffer_.get() + i * slotSize_; }
  const std::byte* data(std::size_t i) const noexcept { return buffer_.get() + i * slotSize_; }
  std::size_t length(std::size_t i) const noexcept { return headers_[i].msg_len; }
  SocketAddress& address(std::size_t i) noexcept { return addresses_[i]; }
  const SocketAddress& address(std::size_t i) const noexcept { return addresses_[i]; }

 private:
  friend class UdpSocket;
  // Headers of the free slots, ready for a receive: with sender addresses or without.
  mmsghdr* prepareReceive(bool withAddresses) noexcept;
  // Headers of slots [from, size()), ready to send to their addresses.
  mmsghdr* prepareSend(std::size_t from) noexcept;
  // Records n datagrams received into the free slots.
  void commitReceived(std::size_t n, bool withAddresses) noexcept;

  std::size_t slotSize_;
  std::unique_ptr<std::byte[]> buffer_;
  std::vector<iovec> iovecs_;
  std::vector<mmsghdr> headers_;
  std::vector<SocketAddress> addresses_;
  std::size_t size_ = 0;
};

}  // namespace platform
