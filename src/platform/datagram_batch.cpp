#include "platform/datagram_batch.hpp"

#include <netinet/udp.h>

#include <cstring>

namespace platform {

namespace {

bool isLinkLocal(const in6_addr& a) { return IN6_IS_ADDR_LINKLOCAL(&a); }

LocalAddress parseLocal(msghdr& h) {
  LocalAddress local;
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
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
        local.interface = isLinkLocal(info.ipi6_addr) ? info.ipi6_ifindex : 0;
        local.known = true;
      }
    }
  }
  return local;
}

}  // namespace

std::size_t writeSourceControl(const LocalAddress& local, int socketFamily, unsigned char* buf) {
  msghdr h{};
  h.msg_control = buf;
  h.msg_controllen = kSourceControlSpace;
  cmsghdr* c = CMSG_FIRSTHDR(&h);
  if (socketFamily == AF_INET) {
    in_pktinfo info{};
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
      controls_(slots),
      messages_(slots),
      slotsOf_(slots) {}

void DatagramBatch::push(const std::byte* bytes, std::size_t len, const SocketAddress& to,
                         const LocalAddress& from) noexcept {
  const std::size_t i = size_++;
  if (len > 0) {
    std::memcpy(data(i), bytes, len);
  }
  headers_[i].msg_len = static_cast<unsigned>(len);
  addresses_[i] = to;
  locals_[i] = from;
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

void DatagramBatch::commitReceived(std::size_t n, With with) noexcept {
  for (std::size_t i = size_; i < size_ + n; ++i) {
    if (with != With::nothing) {
      addresses_[i].setSize(headers_[i].msg_hdr.msg_namelen);
    }
    locals_[i] = with == With::sendersAndLocals ? parseLocal(headers_[i].msg_hdr) : LocalAddress{};
  }
  size_ += n;
}

namespace {

// Most datagrams in one segmented send, and most bytes: what the kernel takes
// (UDP_MAX_SEGMENTS, and an IP packet's 64 KiB less headers).
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxSegmentedBytes = 65000;

bool sameAddress(const SocketAddress& a, const SocketAddress& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

bool sameLocal(const LocalAddress& a, const LocalAddress& b) {
  return a.known == b.known &&
         (!a.known || (std::memcmp(&a.ip, &b.ip, sizeof a.ip) == 0 && a.interface == b.interface));
}

}  // namespace

std::size_t DatagramBatch::prepareCoalescedSend(std::size_t from, int socketFamily,
                                                std::size_t maxSegment) noexcept {
  std::size_t count = 0;
  for (std::size_t i = from; i < size_;) {
    const std::size_t segment = headers_[i].msg_len;
    // The run: datagrams of the first one's length, to the same client from the same
    // address; one shorter datagram may end it.
    std::size_t n = 1;
    std::size_t bytes = segment;
    if (segment > 0 && segment <= maxSegment) {
      while (i + n < size_ && n < kMaxSegments && sameAddress(addresses_[i + n], addresses_[i]) &&
             sameLocal(locals_[i + n], locals_[i])) {
        const std::size_t len = headers_[i + n].msg_len;
        if (len == 0 || len > segment || bytes + len > kMaxSegmentedBytes) {
          break;
        }
        bytes += len;
        ++n;
        if (len < segment) {
          break;
        }
      }
    }
    for (std::size_t k = i; k < i + n; ++k) {
      iovecs_[k] = {data(k), headers_[k].msg_len};
    }
    msghdr& h = messages_[count].msg_hdr;
    h = {};
    h.msg_iov = &iovecs_[i];
    h.msg_iovlen = n;
    h.msg_name = addresses_[i].data();
    h.msg_namelen = addresses_[i].size();
    unsigned char* control = controls_[i].bytes;
    std::size_t controlLength = 0;
    if (locals_[i].known) {
      controlLength = writeSourceControl(locals_[i], socketFamily, control);
    }
    if (n > 1) {
      auto* c = reinterpret_cast<cmsghdr*>(control + controlLength);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto size = static_cast<std::uint16_t>(segment);
      std::memcpy(CMSG_DATA(c), &size, sizeof size);
      controlLength += CMSG_SPACE(sizeof(std::uint16_t));
    }
    if (controlLength > 0) {
      h.msg_control = control;
      h.msg_controllen = controlLength;
    }
    slotsOf_[count++] = n;
    i += n;
  }
  return count;
}

}  // namespace platform
