#include "platform/source_steering.hpp"

#include <linux/filter.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <vector>

namespace platform {

namespace {

// The multiplier of the mix: Knuth's golden-ratio hash, then the upper half taken.
constexpr std::uint32_t kMix = 0x9E3779B1U;

// A classic BPF program written forward, with jumps to labels placed later.
class FilterAssembler {
 public:
  using Label = std::vector<std::size_t>;  // the jumps still to be pointed at it

  void op(sock_filter f) { code_.push_back(f); }
  // A conditional jump to label where the test is onTrue, falling through otherwise.
  void jumpIf(sock_filter test, bool onTrue, Label& label) {
    op(test);
    label.push_back(code_.size() - 1);
    (onTrue ? trueJumps_ : falseJumps_).push_back(code_.size() - 1);
  }
  void jump(Label& label) {
    op(BPF_JUMP(BPF_JMP | BPF_JA, 0, 0, 0));
    label.push_back(code_.size() - 1);
  }
  // The label's place: the next instruction.
  void place(const Label& label) {
    for (std::size_t at : label) {
      const std::size_t by = code_.size() - at - 1;
      sock_filter& f = code_[at];
      if (BPF_OP(f.code) == BPF_JA) {
        f.k = static_cast<__u32>(by);
      } else if (contains(trueJumps_, at)) {
        f.jt = static_cast<__u8>(by);  // the program is about 80 instructions long
      } else {
        f.jf = static_cast<__u8>(by);
      }
    }
  }
  sock_fprog program() { return {static_cast<unsigned short>(code_.size()), code_.data()}; }

 private:
  static bool contains(const std::vector<std::size_t>& v, std::size_t at) {
    for (std::size_t x : v) {
      if (x == at) {
        return true;
      }
    }
    return false;
  }

  std::vector<sock_filter> code_;
  std::vector<std::size_t> trueJumps_;
  std::vector<std::size_t> falseJumps_;
};

sock_filter equals(__u32 value) { return BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 0); }

}  // namespace

bool attachSourceSteering(int fd, unsigned count) {
  // NOTE: a reuseport program sees the packet from past the UDP header: only loads
  // relative to the network header (SKF_NET_OFF) reach the headers.
  constexpr auto kNet = static_cast<__u32>(SKF_NET_OFF);
  // Extension headers walked to the UDP header: hop-by-hop, destination options,
  // routing, destination options is the most that the recommended order puts first.
  constexpr int kWalk = 4;
  FilterAssembler a;
  FilterAssembler::Label ipv4;
  FilterAssembler::Label byLengths;
  FilterAssembler::Label port;
  FilterAssembler::Label mix;

  a.op(BPF_STMT(BPF_LD | BPF_B | BPF_ABS, kNet));  // the IP version
  a.op(BPF_STMT(BPF_ALU | BPF_RSH | BPF_K, 4));
  a.jumpIf(equals(6), false, ipv4);
  // IPv6: the source address's four words, kept in M[0].
  a.op(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNet + 8));
  for (__u32 at : {12U, 16U, 20U}) {
    a.op(BPF_STMT(BPF_MISC | BPF_TAX, 0));
    a.op(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNet + at));
    a.op(BPF_STMT(BPF_ALU | BPF_XOR | BPF_X, 0));
  }
  a.op(BPF_STMT(BPF_ST, 0));
  // The UDP header, behind the extension headers before it: A is a header's type, X
  // its offset; each header's length is its second byte, in 8 octets beyond the first 8.
  a.op(BPF_STMT(BPF_LD | BPF_B | BPF_ABS, kNet + 6));
  a.op(BPF_STMT(BPF_LDX | BPF_IMM, 40));
  for (int i = 0; i < kWalk; ++i) {
    a.jumpIf(equals(IPPROTO_UDP), true, port);
    a.op(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_HOPOPTS, 2, 0));
    a.op(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_ROUTING, 1, 0));
    a.jumpIf(equals(IPPROTO_DSTOPTS), false, byLengths);
    a.op(BPF_STMT(BPF_LD | BPF_B | BPF_IND, kNet + 1));
    a.op(BPF_STMT(BPF_ALU | BPF_ADD | BPF_K, 1));
    a.op(BPF_STMT(BPF_ALU | BPF_LSH | BPF_K, 3));
    a.op(BPF_STMT(BPF_ALU | BPF_ADD | BPF_X, 0));
    a.op(BPF_STMT(BPF_ST, 1));
    a.op(BPF_STMT(BPF_LD | BPF_B | BPF_IND, kNet));
    a.op(BPF_STMT(BPF_LDX | BPF_MEM, 1));
  }
  a.jumpIf(equals(IPPROTO_UDP), true, port);
  // A fifth header, or a type that the walk does not know: the UDP header is where the
  // lengths put it, its datagram's length short of the IPv6 payload's end. NOTE: by now
  // the kernel has trimmed the packet to its UDP length and pulled the UDP header, so
  // the packet's length is the UDP payload's. Bytes past the UDP length, which the walk
  // does not mind, would mislead this: the walk comes first.
  a.place(byLengths);
  a.op(BPF_STMT(BPF_LDX | BPF_W | BPF_LEN, 0));
  a.op(BPF_STMT(BPF_LD | BPF_H | BPF_ABS, kNet + 4));
  a.op(BPF_STMT(BPF_ALU | BPF_ADD | BPF_K, 40 - 8));
  a.op(BPF_STMT(BPF_ALU | BPF_SUB | BPF_X, 0));
  a.op(BPF_STMT(BPF_MISC | BPF_TAX, 0));
  // The source port, with the address's words.
  a.place(port);
  a.op(BPF_STMT(BPF_LD | BPF_H | BPF_IND, kNet));
  a.op(BPF_STMT(BPF_MISC | BPF_TAX, 0));
  a.op(BPF_STMT(BPF_LD | BPF_MEM, 0));
  a.op(BPF_STMT(BPF_ALU | BPF_XOR | BPF_X, 0));
  a.jump(mix);
  // IPv4: the source port, behind a header of variable length, and the address.
  a.place(ipv4);
  a.op(BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, kNet));
  a.op(BPF_STMT(BPF_LD | BPF_H | BPF_IND, kNet));
  a.op(BPF_STMT(BPF_MISC | BPF_TAX, 0));
  a.op(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNet + 12));
  a.op(BPF_STMT(BPF_ALU | BPF_XOR | BPF_X, 0));
  // Mixed, then the socket's index in the group.
  a.place(mix);
  a.op(BPF_STMT(BPF_ALU | BPF_MUL | BPF_K, kMix));
  a.op(BPF_STMT(BPF_ALU | BPF_RSH | BPF_K, 16));
  a.op(BPF_STMT(BPF_ALU | BPF_MOD | BPF_K, count));
  a.op(BPF_STMT(BPF_RET | BPF_A, 0));
  sock_fprog program = a.program();
  return ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &program, sizeof program) == 0;
}

unsigned sourceSteeringIndex(const SocketAddress& client, unsigned count) noexcept {
  if (count <= 1) {
    return 0;
  }
  // As the program computes it, from the packet's source words (network order, read
  // as big-endian numbers) and port.
  auto word = [](const unsigned char* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 |
           std::uint32_t{p[3]};
  };
  const std::uint32_t port = client.port();
  std::uint32_t a;
  const in6_addr& ip = client.ip6();
  if (IN6_IS_ADDR_V4MAPPED(&ip) || client.family() == AF_INET) {
    a = word(ip.s6_addr + 12) ^ port;
  } else {
    a = word(ip.s6_addr) ^ word(ip.s6_addr + 4) ^ word(ip.s6_addr + 8) ^ word(ip.s6_addr + 12) ^
        port;
  }
  a *= kMix;
  a >>= 16;
  return a % count;
}

}  // namespace platform
