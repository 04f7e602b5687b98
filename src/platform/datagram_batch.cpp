/*
 * Keeps datagrams in parallel arrays, where one index gives a slot's bytes, header, address, local
 * address and mark, and lays them out as mmsghdr arrays. To receive, prepareReceive() points the
 * headers from size_ on at free slots, and after the system call commitReceived() reads back what
 * the kernel wrote and moves size_. push() fills a slot from memory instead. prepareSend()
 * rebuilds the headers of either kind, with msg_len as the datagram's length.
 */
#include "platform/datagram_batch.hpp"

#include <cstring>

namespace platform {

namespace {

bool isLinkLocal(const in6_addr& a) { return IN6_IS_ADDR_LINKLOCAL(&a); }

}  // namespace

// Without packet information the result stays unknown, and without a mark message mark is 0.
// Payloads are copied out with memcpy, since CMSG_DATA promises no alignment for their types.
LocalAddress DatagramBatch::parseControl(msghdr& h, std::uint32_t& mark) noexcept {
  LocalAddress local;
  mark = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
      // The kernel reports a running total for the socket, so the newest value replaces the last
      // one and is not added to it.
      std::memcpy(&socketDrops_, CMSG_DATA(c), sizeof socketDrops_);
    } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_MARK) {
      std::memcpy(&mark, CMSG_DATA(c), sizeof mark);
    } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      // The local address for replies: the destination of a unicast datagram, the
      // interface's address for one sent to a broadcast address.
      local.ip = SocketAddress::ipv4(ntohl(info.ipi_spec_dst.s_addr), 0).ip6();
      local.known = true;
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      // A multicast destination is no source: the system picks one for replies.
      if (!IN6_IS_ADDR_MULTICAST(&info.ipi6_addr)) {
        local.ip = info.ipi6_addr;
        // A link-local address means something only on its own link, so a reply needs the
        // interface too; 0 leaves that choice to routing.
        local.interface = isLinkLocal(info.ipi6_addr) ? info.ipi6_ifindex : 0;
        local.known = true;
      }
    }
  }
  return local;
}

std::size_t writeSourceControl(const LocalAddress& local, int socketFamily, unsigned char* buf) {
  msghdr h{};
  h.msg_control = buf;
  h.msg_controllen = kSourceControlSpace;
  cmsghdr* c = CMSG_FIRSTHDR(&h);
  if (socketFamily == AF_INET) {
    in_pktinfo info{};
    // An IPv4-mapped address holds its IPv4 part in bytes 12 to 15, already in network order.
    std::memcpy(&info.ipi_spec_dst, local.ip.s6_addr + 12, 4);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    return CMSG_SPACE(sizeof info);
  }
  // On an IPv6 socket an IPv4-mapped source serves IPv4 clients too.
  in6_pktinfo info{};
  info.ipi6_addr = local.ip;
  info.ipi6_ifindex = local.interface;
  c->cmsg_level = IPPROTO_IPV6;
  c->cmsg_type = IPV6_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof info);
  std::memcpy(CMSG_DATA(c), &info, sizeof info);
  return CMSG_SPACE(sizeof info);
}

DatagramBatch::DatagramBatch(std::size_t slots, std::size_t slotSize)
    : slotSize_(slotSize),
      buffer_(new std::byte[slots * slotSize]),
      iovecs_(slots),
      headers_(slots),
      addresses_(slots),
      locals_(slots),
      marks_(slots),
      controls_(slots) {}

// The caller must see that a slot is free and that len is at most slotSize_. An empty datagram
// takes a slot as well.
void DatagramBatch::push(const std::byte* bytes, std::size_t len, const SocketAddress& to,
                         const LocalAddress& from, std::uint32_t mark) noexcept {
  const std::size_t i = size_++;
  if (len > 0) {
    std::memcpy(data(i), bytes, len);
  }
  headers_[i].msg_len = static_cast<unsigned>(len);
  addresses_[i] = to;
  locals_[i] = from;
  marks_[i] = mark;
}

mmsghdr* DatagramBatch::prepareReceive(With with) noexcept {
  for (std::size_t i = size_; i < capacity(); ++i) {
    iovecs_[i] = {data(i), slotSize_};
    msghdr& h = headers_[i].msg_hdr;
    h = {};
    h.msg_iov = &iovecs_[i];
    h.msg_iovlen = 1;
    if (with != With::nothing) {
      h.msg_name = addresses_[i].data();
      // Set to the full capacity at each use, because the kernel overwrites it with the length of
      // the sender's address.
      h.msg_namelen = SocketAddress::capacity();
    }
    if (with == With::sendersAndLocals) {
      h.msg_control = controls_[i].bytes;
      h.msg_controllen = sizeof controls_[i].bytes;
    }
    headers_[i].msg_len = 0;
  }
  return &headers_[size_];
}

// with must be what prepareReceive() was given, and n what the receive call returned. With 3
// datagrams held and n = 2, slots 3 and 4 are read and size_ becomes 5.
void DatagramBatch::commitReceived(std::size_t n, With with) noexcept {
  for (std::size_t i = size_; i < size_ + n; ++i) {
    if (with != With::nothing) {
      addresses_[i].setSize(headers_[i].msg_hdr.msg_namelen);
    }
    marks_[i] = 0;
    locals_[i] = with == With::sendersAndLocals ? parseControl(headers_[i].msg_hdr, marks_[i])
                                                : LocalAddress{};
  }
  size_ += n;
}

mmsghdr* DatagramBatch::prepareSend(std::size_t from, int socketFamily) noexcept {
  for (std::size_t i = from; i < size_; ++i) {
    const std::size_t len = headers_[i].msg_len;
    iovecs_[i] = {data(i), len};
    msghdr& h = headers_[i].msg_hdr;
    // Also drops a control buffer left from receiving: where the local address is unknown, none is
    // attached and the system picks the source.
    h = {};
    h.msg_iov = &iovecs_[i];
    h.msg_iovlen = 1;
    h.msg_name = addresses_[i].data();
    h.msg_namelen = addresses_[i].size();
    if (locals_[i].known) {
      h.msg_control = controls_[i].bytes;
      h.msg_controllen = writeSourceControl(locals_[i], socketFamily, controls_[i].bytes);
    }
    headers_[i].msg_len = static_cast<unsigned>(len);
  }
  return &headers_[from];
}

}  // namespace platform
