#include "platform/datagram_batch.hpp"

namespace platform {

DatagramBatch::DatagramBatch(std::size_t slots, std::size_t slotSize)
    : slotSize_(slotSize),
      buffer_(new std::byte[slots * slotSize]),
      iovecs_(slots),
      headers_(slots),
      addresses_(slots) {}

mmsghdr* DatagramBatch::prepareReceive(bool withAddresses) noexcept {
  for (std::size_t i = size_; i < capacity(); ++i) {
    iovecs_[i] = {data(i), slotSize_};
    msghdr& h = headers_[i].msg_hdr;
    h = {};
    h.msg_iov = &iovecs_[i];
    h.msg_iovlen = 1;
    if (withAddresses) {
      h.msg_name = addresses_[i].data();
      h.msg_namelen = SocketAddress::capacity();
    }
    headers_[i].msg_len = 0;
  }
  return &headers_[size_];
}

void DatagramBatch::commitReceived(std::size_t n, bool withAddresses) noexcept {
  if (withAddresses) {
    for (std::size_t i = size_; i < size_ + n; ++i) {
      addresses_[i].setSize(headers_[i].msg_hdr.msg_namelen);
    }
  }
  size_ += n;
}

mmsghdr* DatagramBatch::prepareSend(std::size_t from) noexcept {
  for (std::size_t i = from; i < size_; ++i) {
    const std::size_t len = headers_[i].msg_len;
    iovecs_[i] = {data(i), len};
    msghdr& h = headers_[i].msg_hdr;
    h = {};
    h.msg_iov = &iovecs_[i];
    h.msg_iovlen = 1;
    h.msg_name = addresses_[i].data();
    h.msg_namelen = addresses_[i].size();
    headers_[i].msg_len = static_cast<unsigned>(len);
  }
  return &headers_[from];
}

}  // namespace platform
