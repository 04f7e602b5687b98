#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/socket_address.hpp"

namespace platform {

// The local address that a datagram was sent to, as the listening socket reports it
// (IP_PKTINFO, IPV6_PKTINFO); a reply sent from it reaches a client that checks where
// its answers come from. IPv4 in its IPv4-mapped form. Unknown: the system picks.
struct LocalAddress {
  in6_addr ip{};
  unsigned interface = 0;  // set only for a link-local address, which needs it
  bool known = false;
};

// Room for the control message that sets a datagram's source address.
inline constexpr std::size_t kSourceControlSpace =
    CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo));
// Room for what a received datagram carries: where it was sent to, the count of
// datagrams that the socket dropped for want of buffer space (SO_RXQ_OVFL), and its
// mark (SO_RCVMARK), where the socket asks for them.
inline constexpr std::size_t kReceiveControlSpace =
    kSourceControlSpace + 2 * CMSG_SPACE(sizeof(std::uint32_t));
// Writes into buf (kSourceControlSpace bytes, aligned for cmsghdr) the control message
// that makes a datagram sent on a socket of socketFamily leave from local; its length.
std::size_t writeSourceControl(const LocalAddress& local, int socketFamily, unsigned char* buf);

// Slots for several datagrams, for one recvmmsg or sendmmsg call: each slot has a
// buffer of slotSize bytes, the datagram's length, an address (the sender of a
// received datagram, or the destination of one to send) and a local address (the one
// a received datagram was sent to, or the source of one to send). The buffers are
// allocated but not zero-filled, so a slot's pages cost memory only once used.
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
  LocalAddress& local(std::size_t i) noexcept { return locals_[i]; }
  const LocalAddress& local(std::size_t i) const noexcept { return locals_[i]; }
  // A received datagram's mark, where its socket asks for marks (0 otherwise).
  std::uint32_t mark(std::size_t i) const noexcept { return marks_[i]; }

  // The count of datagrams that the receiving socket dropped for want of buffer space,
  // as its latest datagram that carried one said (the system reports it only once it
  // is not zero): what is lost before any datagram reaches the relay.
  std::uint32_t socketDrops() const noexcept { return socketDrops_; }

  // Queues a datagram to send: copies its bytes into the next free slot. Also puts
  // back one received earlier (to: its sender, from: where it was sent, its mark).
  void push(const std::byte* bytes, std::size_t len, const SocketAddress& to,
            const LocalAddress& from, std::uint32_t mark = 0) noexcept;

 private:
  friend class UdpSocket;
  enum class With { nothing, senders, sendersAndLocals };
  // Headers of the free slots, ready for a receive.
  mmsghdr* prepareReceive(With with) noexcept;
  // Records n datagrams received into the free slots.
  void commitReceived(std::size_t n, With with) noexcept;
  // Headers of slots [from, size()), ready to send to their addresses, from their
  // local addresses where known, on a socket of the given family.
  mmsghdr* prepareSend(std::size_t from, int socketFamily) noexcept;

  // Room for the control messages of a received datagram, or of one to send.
  struct alignas(cmsghdr) Control {
    unsigned char bytes[kReceiveControlSpace];
  };
  LocalAddress parseControl(msghdr& h, std::uint32_t& mark) noexcept;

  std::size_t slotSize_;
  std::unique_ptr<std::byte[]> buffer_;
  std::vector<iovec> iovecs_;
  std::vector<mmsghdr> headers_;
  std::vector<SocketAddress> addresses_;
  std::vector<LocalAddress> locals_;
  std::vector<std::uint32_t> marks_;
  std::vector<Control> controls_;
  std::size_t size_ = 0;
  std::uint32_t socketDrops_ = 0;
};

}  // namespace platform
