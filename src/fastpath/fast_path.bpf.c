/* The relay's fast path: a tc ingress program (direct action) on the relay's
 * interfaces that carries the datagrams of established sessions itself, rewritten as
 * the relay's own sockets would send them, and passes everything else up untouched.
 *
 * A datagram is carried only when the host itself would have taken it for the
 * session's socket and it can be carried whole: a frame for this host, untagged,
 * plain Ethernet + IPv4 (no options, no fragment, its header checksum right) or IPv6
 * (UDP right after the fixed header) + UDP with a right checksum (or none, IPv4), not
 * a GRO aggregate, its lengths agreeing, its addresses and ports a session's
 * (fp_flows), the session's direction open (the gate, see fast_path_layout.h), and the
 * route of the rewritten datagram leaving through a device other than loopback within
 * the device's MTU and the route's own. Anything else goes up to the relay's sockets, which then meet (and
 * report) whatever the kernel says about it; a session's datagram that goes up holds
 * its direction back behind it.
 *
 * Built with -mcpu=v3 for the atomics that return a value. */

#include <linux/bpf.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/in.h>
#include <linux/ip.h>
#include <linux/ipv6.h>
#include <linux/pkt_cls.h>
#include <linux/udp.h>

#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

#include "fast_path_layout.h"

#define FP_AF_INET 2
#define FP_AF_INET6 10
#define FP_LOOPBACK_IFINDEX 1

#define FP_IPV6_FRAGMENT 44
#define FP_VLAN_ID 0x0fff
#define FP_IP_DF 0x4000
#define FP_IP_MF 0x2000
#define FP_IP_OFFSET 0x1fff

/* Offsets in the frame: Ethernet, then the IP header, then UDP. */
#define FP_IP4_OFF ETH_HLEN
#define FP_UDP4_OFF (FP_IP4_OFF + 20)
#define FP_IP6_OFF ETH_HLEN
#define FP_UDP6_OFF (FP_IP6_OFF + 40)
#define FP_UDP_CSUM 6

/* Up the socket path, to whatever comes next: other programs on the same hook (tcx runs
 * them in order) and then the stack. */
#define FP_PASS_UP TC_ACT_UNSPEC

#define FP_READ_ONCE(x) (*(volatile __typeof__(x) *)&(x))
#define FP_WRITE_ONCE(x, v) (*(volatile __typeof__(x) *)&(x) = (v))

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, FP_FLOWS);
  __type(key, struct fp_flow_key);
  __type(value, struct fp_flow);
} fp_flows SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, FP_SLOTS);
  __type(key, struct fp_client_key);
  __type(value, struct fp_client);
} fp_clients SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, FP_SLOTS);
  __uint(map_flags, BPF_F_MMAPABLE);
  __type(key, __u32);
  __type(value, struct fp_session);
} fp_sessions SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 2);
  __type(key, __u32);
  __type(value, struct fp_totals);
} fp_totals SEC(".maps");

/* The generation of the routes as the relay last read them, raised by the relay at
 * each change of a route's own MTU; each direction says which one its ceiling
 * (max_ip_len) was taken from. */
__u32 fp_route_generation = 0;

/* What the program reads of a datagram before it changes anything: once a helper has
 * changed the packet, the verifier no longer lets the program read it directly. */
struct fp_seen {
  struct fp_flow_key key;
  __u32 ip_len;  /* IP header and payload */
  __u32 udp_len; /* UDP header and payload */
  __u32 word0;   /* IPv6: version, traffic class, flow label (network order) */
  __u32 word1;   /* IPv6: payload length, next header, hop limit (network order) */
  __u32 ip_sum;  /* IPv4: the header's one's complement sum, unfolded */
  __u16 check;   /* the UDP checksum as it arrived */
  __u16 udp_len_field; /* the UDP length as it arrived (network order) */
  __u8 ttl;
  __u8 tos;            /* IPv4: TOS; IPv6: traffic class */
};

/* What the headers say of a frame. */
enum fp_parsed {
  /* No datagram of any session as the host would take it: not UDP, a later fragment,
   * headers cut short, a frame for another host, a tagged frame, a wrong IPv4 header
   * checksum. Up untouched: the stack decides (and mostly drops). */
  FP_NO_SESSION,
  /* Possibly a session's, but not to be carried (a first fragment, IP options,
   * extension headers, lengths that disagree, a link broadcast): the session's later
   * datagrams wait for it. */
  FP_HELD,
  /* Plain IPv4 or IPv6 and UDP, as the program carries it. */
  FP_PLAIN,
};

/* One's complement sums, unfolded in 64 bits: the 16-bit words as they lie in memory,
 * as the kernel's own sums (skb->csum, bpf_csum_diff) are. */
static __always_inline __u16 fp_fold(__u64 sum) {
  sum = (sum & 0xffffffff) + (sum >> 32);
  sum = (sum & 0xffff) + (sum >> 16);
  sum = (sum & 0xffff) + (sum >> 16);
  sum = (sum & 0xffff) + (sum >> 16);
  return (__u16)sum;
}

static __always_inline __u64 fp_sum32(__u32 word) { return (word & 0xffff) + (word >> 16); }

/* Headers that the walk to an IPv6 datagram's UDP header passes: hop-by-hop,
 * destination options, routing, a fragment header (of a first fragment), as many as
 * the frame holds: the stack walks them all, and a datagram whose ports the walk did
 * not reach would go up without holding its session's direction. Each is 8 bytes at
 * least, so FP_IPV6_WALK steps reach the end of any frame. */
#define FP_IPV6_HOPOPTS 0
#define FP_IPV6_ROUTING 43
#define FP_IPV6_DSTOPTS 60
#define FP_IPV6_WALK (65536 / 8)

enum fp_walk_state { FP_WALKING, FP_AT_UDP, FP_NOT_UDP };

struct fp_walk {
  struct __sk_buff *skb;
  __u32 off;
  __u8 next;
  __u8 state;
};

static long fp_walk_step(__u32 index, void *ctx) {
  struct fp_walk *w = ctx;
  (void)index;
  if (w->next == IPPROTO_UDP) {
    w->state = FP_AT_UDP;
    return 1;
  }
  __u8 h[8];
  if (bpf_skb_load_bytes(w->skb, w->off, h, sizeof(h)) != 0) {
    w->state = FP_NOT_UDP;
    return 1;
  }
  if (w->next == FP_IPV6_FRAGMENT) {
    /* A later fragment has no UDP header: nothing to match it by. */
    if (h[2] != 0 || (h[3] & 0xf8) != 0) {
      w->state = FP_NOT_UDP;
      return 1;
    }
    w->off += 8;
  } else if (w->next == FP_IPV6_HOPOPTS || w->next == FP_IPV6_ROUTING ||
             w->next == FP_IPV6_DSTOPTS) {
    w->off += ((__u32)h[1] + 1) * 8;
  } else {
    w->state = FP_NOT_UDP;
    return 1;
  }
  w->next = h[0];
  return 0;
}

/* The ports behind an IPv6 datagram's extension headers, read by a helper (a packet
 * pointer moved by a variable needs CAP_PERFMON), in a loop of the kernel's (as many
 * steps as the frame may hold headers, more than the verifier walks unrolled). */
static __always_inline enum fp_parsed fp_walk6(struct __sk_buff *skb, struct fp_seen *seen,
                                               __u8 next) {
  struct fp_walk w = {.skb = skb, .off = FP_UDP6_OFF, .next = next, .state = FP_WALKING};
  bpf_loop(FP_IPV6_WALK, fp_walk_step, &w, 0);
  if (w.state != FP_AT_UDP) return FP_NO_SESSION;
  struct udphdr u;
  if (bpf_skb_load_bytes(skb, w.off, &u, sizeof(u)) != 0) return FP_NO_SESSION;
  seen->key.sport = u.source;
  seen->key.dport = u.dest;
  return FP_HELD;
}

/* The headers the program reads directly: Ethernet, IPv4 without options or the fixed
 * IPv6 header, UDP. */
#define FP_HEAD4 (FP_UDP4_OFF + 8)
#define FP_HEAD6 (FP_UDP6_OFF + 8)

static __always_inline enum fp_parsed fp_parse(struct __sk_buff *skb, struct fp_seen *seen) {
  /* The IP layer drops a frame addressed to another host's link address (a flooding
   * bridge, promiscuous mode). A tagged frame belongs to its VLAN's device (whose own
   * ingress sees it untagged) or to none; a redirect would carry the tag along. */
  if (skb->pkt_type == PACKET_OTHERHOST) return FP_NO_SESSION;
  if (skb->vlan_present && (skb->vlan_tci & FP_VLAN_ID) != 0) return FP_NO_SESSION;

  void *data = (void *)(long)skb->data;
  void *data_end = (void *)(long)skb->data_end;
  const __u32 frame_len = skb->len;
  /* A head that is not linear as far as the headers: pulled into it, so that a
   * session's datagram is known as the session's. */
  __u32 pull = 0;
  if (skb->protocol == bpf_htons(ETH_P_IP)) {
    if (data + FP_HEAD4 > data_end) pull = FP_HEAD4;
  } else if (skb->protocol == bpf_htons(ETH_P_IPV6)) {
    if (data + FP_HEAD6 > data_end) pull = FP_HEAD6;
  }
  if (pull != 0 && frame_len >= pull) {
    if (bpf_skb_pull_data(skb, pull) != 0) return FP_NO_SESSION;
    data = (void *)(long)skb->data;
    data_end = (void *)(long)skb->data_end;
  }
  struct ethhdr *eth = data;
  struct udphdr *udp;
  enum fp_parsed plain = FP_PLAIN;

  if ((void *)(eth + 1) > data_end) return FP_NO_SESSION;
  /* A link broadcast or multicast that the IP layer takes (a unicast datagram in it);
   * a priority tag (VLAN 0), which the stack takes as the untagged link's own. */
  if (skb->pkt_type != PACKET_HOST || skb->vlan_present) plain = FP_HELD;
  if (skb->protocol == bpf_htons(ETH_P_IP)) {
    struct iphdr *ip = (void *)(eth + 1);
    if ((void *)(ip + 1) > data_end) return FP_NO_SESSION;
    if (ip->version != 4 || ip->ihl < 5 || ip->protocol != IPPROTO_UDP) return FP_NO_SESSION;
    /* A later fragment has no UDP header: nothing to match it by. */
    if (ip->frag_off & bpf_htons(FP_IP_OFFSET)) return FP_NO_SESSION;
    __builtin_memcpy(seen->key.saddr, &ip->saddr, 4);
    __builtin_memcpy(seen->key.daddr, &ip->daddr, 4);
    seen->key.family = 4;
    seen->ttl = ip->ttl;
    seen->tos = ip->tos;
    if (ip->ihl != 5) {
      /* Options: matched by its ports, to be held back, never carried. Read by a
       * helper: a packet pointer moved by a variable needs CAP_PERFMON. */
      struct udphdr u;
      if (bpf_skb_load_bytes(skb, ETH_HLEN + ip->ihl * 4, &u, sizeof(u)) != 0)
        return FP_NO_SESSION;
      seen->key.sport = u.source;
      seen->key.dport = u.dest;
      return FP_HELD;
    }
    /* The header's checksum, which the IP layer checks before anything else. */
    const __u16 *w = (const __u16 *)ip;
    __u64 sum = 0;
#pragma unroll
    for (int i = 0; i < 10; i++) sum += w[i];
    if (fp_fold(sum) != 0xffff) return FP_NO_SESSION;
    seen->ip_sum = (__u32)sum;
    udp = (void *)(ip + 1);
    if ((void *)(udp + 1) > data_end) return FP_NO_SESSION;
    seen->key.sport = udp->source;
    seen->key.dport = udp->dest;
    seen->check = udp->check;
    seen->udp_len_field = udp->len;
    /* The first fragment of a datagram: its session's later datagrams must wait for it. */
    if (ip->frag_off & bpf_htons(FP_IP_MF)) return FP_HELD;
    seen->ip_len = bpf_ntohs(ip->tot_len);
    seen->udp_len = bpf_ntohs(udp->len);
    if (seen->udp_len < sizeof(*udp) || seen->udp_len + sizeof(*ip) != seen->ip_len)
      return FP_HELD;
  } else if (skb->protocol == bpf_htons(ETH_P_IPV6)) {
    struct ipv6hdr *ip6 = (void *)(eth + 1);
    if ((void *)(ip6 + 1) > data_end) return FP_NO_SESSION;
    if (ip6->version != 6) return FP_NO_SESSION;
    __builtin_memcpy(seen->key.saddr, &ip6->saddr, 16);
    __builtin_memcpy(seen->key.daddr, &ip6->daddr, 16);
    __builtin_memcpy(&seen->word0, (__u8 *)ip6, 4);
    __builtin_memcpy(&seen->word1, (__u8 *)ip6 + 4, 4);
    seen->key.family = 6;
    seen->ttl = ip6->hop_limit;
    seen->tos = (__u8)(bpf_ntohl(seen->word0) >> 20);
    /* Extension headers (a fragment header too): matched by the ports behind them, to
     * be held back, never carried. */
    if (ip6->nexthdr != IPPROTO_UDP) return fp_walk6(skb, seen, ip6->nexthdr);
    udp = (void *)(ip6 + 1);
    if ((void *)(udp + 1) > data_end) return FP_NO_SESSION;
    seen->key.sport = udp->source;
    seen->key.dport = udp->dest;
    seen->check = udp->check;
    seen->udp_len_field = udp->len;
    seen->udp_len = bpf_ntohs(udp->len);
    /* A jumbogram (payload length 0) fails here too; zero is no checksum, which IPv6
     * does not allow. */
    if (seen->udp_len < sizeof(*udp) || seen->udp_len != bpf_ntohs(ip6->payload_len) ||
        udp->check == 0)
      return FP_HELD;
    seen->ip_len = seen->udp_len + sizeof(*ip6);
  } else {
    return FP_NO_SESSION;
  }
  /* Truncated: the frame holds less than the IP length says (more is link padding). */
  if (frame_len < ETH_HLEN + seen->ip_len) return FP_HELD;
  return plain;
}

/* Where the UDP checksum is summed here: in pieces of FP_SUM_PIECE bytes copied out
 * of the packet, at most FP_SUM_PIECES of them (a jumbo frame's datagram); a longer
 * datagram goes up for the stack to check. */
#define FP_SUM_PIECE 512
#define FP_SUM_PIECES 18

struct fp_scratch {
  __u8 bytes[FP_SUM_PIECE];
};

struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct fp_scratch);
} fp_scratch SEC(".maps");

/* What the UDP checksum says of a plain datagram. */
enum fp_checksum {
  FP_SUM_GOOD,   /* right, or none (IPv4's zero), or the stack's to trust (see below) */
  FP_SUM_WRONG,  /* the host drops it */
  FP_SUM_UNSURE, /* too long to sum here: the stack checks it */
};

/* The UDP header and payload summed from the packet, onto sum. */
static __always_inline enum fp_checksum fp_sum_payload(struct __sk_buff *skb,
                                                       const struct fp_seen *seen, __u64 sum) {
  const __u32 zero = 0;
  struct fp_scratch *scratch = bpf_map_lookup_elem(&fp_scratch, &zero);
  if (!scratch) return FP_SUM_UNSURE;
  const __u32 udp_off = seen->key.family == 4 ? FP_UDP4_OFF : FP_UDP6_OFF;
  const __u32 len = seen->udp_len;
  if (len > FP_SUM_PIECE * FP_SUM_PIECES) return FP_SUM_UNSURE;
  __u32 acc = fp_fold(sum);
  for (int i = 0; i < FP_SUM_PIECES; i++) {
    const __u32 at = (__u32)i * FP_SUM_PIECE;
    if (at >= len) break;
    __u32 n = len - at;
    if (n > FP_SUM_PIECE) n = FP_SUM_PIECE;
    __u32 whole = n & ~3u;
    /* Kept from the compiler, which knows the bound the verifier does not. */
    asm volatile("" : "+r"(whole));
    if (whole > FP_SUM_PIECE) return FP_SUM_UNSURE;
    if (whole != 0) {
      if (bpf_skb_load_bytes(skb, udp_off + at, scratch->bytes, whole) != 0) return FP_SUM_UNSURE;
      const __s64 s = bpf_csum_diff(0, 0, (__be32 *)scratch->bytes, whole, acc);
      if (s < 0) return FP_SUM_UNSURE;
      acc = (__u32)s;
    }
    /* The last piece's odd tail, summed as if padded with zeros, as the checksum is
     * defined. */
    const __u32 tail = n & 3;
    if (tail != 0) {
      __be32 last = 0;
      if (bpf_skb_load_bytes(skb, udp_off + at + whole, &last, tail) != 0) return FP_SUM_UNSURE;
      const __s64 s = bpf_csum_diff(0, 0, &last, sizeof(last), acc);
      if (s < 0) return FP_SUM_UNSURE;
      acc = (__u32)s;
    }
  }
  return fp_fold(acc) == 0xffff ? FP_SUM_GOOD : FP_SUM_WRONG;
}

/* The UDP checksum of a plain datagram, as the host's own receive would take it. The
 * device's word is taken where there is one: checked (CHECKSUM_UNNECESSARY), or the
 * packet's sum (CHECKSUM_COMPLETE), from which the IP header is taken out and the
 * pseudo header put in. A datagram from another namespace of this host (veth) comes
 * with its checksum still to be filled in on the way out (CHECKSUM_PARTIAL), which the
 * stack trusts; the only helper that tells it from CHECKSUM_NONE is the level's: it
 * makes a CHECKSUM_NONE packet CHECKSUM_UNNECESSARY (undone at once) and leaves a
 * CHECKSUM_PARTIAL one as it was. Otherwise (CHECKSUM_NONE) the sum is computed. */
static __always_inline enum fp_checksum fp_checksum(struct __sk_buff *skb,
                                                    const struct fp_seen *seen) {
  if (seen->check == 0) return FP_SUM_GOOD; /* IPv4 without a checksum (IPv6's is held) */
  if (bpf_csum_level(skb, BPF_CSUM_LEVEL_QUERY) >= 0) return FP_SUM_GOOD;

  /* The pseudo header: addresses, protocol, UDP length. */
  __u64 pseudo = bpf_htons(IPPROTO_UDP) + seen->udp_len_field;
  const __u32 *a = (const __u32 *)seen->key.saddr;
  const __u32 *b = (const __u32 *)seen->key.daddr;
  if (seen->key.family == 4) {
    pseudo += fp_sum32(a[0]) + fp_sum32(b[0]);
  } else {
#pragma unroll
    for (int i = 0; i < 4; i++) pseudo += fp_sum32(a[i]) + fp_sum32(b[i]);
  }

  const long complete = bpf_csum_update(skb, 0);
  if (complete >= 0) {
    /* Link padding would be in the device's sum: computed instead. */
    if (skb->len == ETH_HLEN + seen->ip_len) {
      __u64 sum = (__u32)complete;
      if (seen->key.family == 4) {
        sum += 0xffff - fp_fold(seen->ip_sum) + pseudo;
      } else {
        /* The addresses are in both the header and the pseudo header. */
        sum += 0xffff - fp_fold(fp_sum32(seen->word0) + fp_sum32(seen->word1));
        sum += bpf_htons(IPPROTO_UDP) + seen->udp_len_field;
      }
      return fp_fold(sum) == 0xffff ? FP_SUM_GOOD : FP_SUM_WRONG;
    }
  } else {
    bpf_csum_level(skb, BPF_CSUM_LEVEL_INC);
    if (bpf_csum_level(skb, BPF_CSUM_LEVEL_QUERY) < 0) return FP_SUM_GOOD; /* PARTIAL */
    bpf_csum_level(skb, BPF_CSUM_LEVEL_RESET);
  }
  return fp_sum_payload(skb, seen, pseudo);
}

/* The gate of an arriving datagram's direction: 1 where the kernel carries it, 0 where
 * it goes up (counted and, from a client, marked with its count). */
static __always_inline int fp_gate(struct __sk_buff *skb, struct fp_direction *dir, __u32 d) {
  __u32 g = FP_READ_ONCE(dir->gate);
  if (g & FP_OPEN) return 1;
  __u32 ow = FP_READ_ONCE(dir->open_when);
  if (ow & FP_ARMED) {
    __u32 want = ow & ~FP_ARMED; /* that count, that epoch, waiting */
    if (__sync_val_compare_and_swap(&dir->gate, want, want | FP_OPEN) == want) return 1;
  }
  __u32 n = __sync_fetch_and_add(&dir->gate, FP_COUNT_ONE) + FP_COUNT_ONE;
  if (n & FP_OPEN) return 1; /* opened meanwhile by a datagram on another CPU */
  if (d == FP_FROM_CLIENT) skb->mark = FP_MARK_OF(n);
  return 0;
}

/* A datagram of a session that goes up although it is the session's (a fragment, an
 * aggregate, no route, too large for the route): if its direction was open, it waits
 * again, so that the later datagrams do not overtake this one on the socket path; the
 * count goes on from where it stood, so that the relay's earlier word to open it
 * (open_when) cannot open it again. Counted and, from a client, marked. */
static __always_inline void fp_hold(struct __sk_buff *skb, struct fp_direction *dir, __u32 d) {
  __sync_fetch_and_and(&dir->gate, ~FP_OPEN);
  __u32 n = __sync_fetch_and_add(&dir->gate, FP_COUNT_ONE) + FP_COUNT_ONE;
  if (d == FP_FROM_CLIENT) skb->mark = FP_MARK_OF(n);
}

/* Whether the slot is still the one the flow entry was made for, read after the gate
 * and the rewrite were (the relay changes the generation before it writes anything else
 * of the slot, and the reads before this one are not moved after it: x86's loads keep
 * their order, and the barrier keeps the compiler's). */
static __always_inline int fp_slot_current(const struct fp_session *session, __u32 generation) {
  asm volatile("" ::: "memory");
  return FP_READ_ONCE(session->generation) == generation;
}

/* Rewrites an IPv4 datagram as rw says, its checksums updated. The IP header is
 * written whole, its checksum summed here: addresses, TTL, TOS and DF as the socket
 * sends them (the identification stays). The header's sum does not change with it, so
 * a CHECKSUM_COMPLETE packet's sum stays right. A UDP checksum of 0 (none) stays 0; one
 * that would become 0 is written as 0xffff. */
static __always_inline void fp_rewrite4(struct __sk_buff *skb, const struct fp_seen *seen,
                                        const struct fp_rewrite *rw) {
  void *data = (void *)(long)skb->data;
  void *data_end = (void *)(long)skb->data_end;
  struct iphdr *at = data + FP_IP4_OFF;
  if ((void *)(at + 1) > data_end) return; /* parsed so: cannot be */
  struct iphdr ip = *at;
  ip.tos = rw->tos;
  ip.frag_off = rw->df ? bpf_htons(FP_IP_DF) : 0;
  ip.ttl = rw->ttl;
  ip.check = 0;
  __builtin_memcpy(&ip.saddr, rw->saddr, 4);
  __builtin_memcpy(&ip.daddr, rw->daddr, 4);
  const __u16 *w = (const __u16 *)&ip;
  __u64 sum = 0;
#pragma unroll
  for (int i = 0; i < 10; i++) sum += w[i];
  ip.check = (__u16)~fp_fold(sum);

  __u32 old_saddr, old_daddr;
  __builtin_memcpy(&old_saddr, seen->key.saddr, 4);
  __builtin_memcpy(&old_daddr, seen->key.daddr, 4);
  const __u64 l4 = BPF_F_MARK_MANGLED_0;
  const __u32 csum = FP_UDP4_OFF + FP_UDP_CSUM;
  bpf_l4_csum_replace(skb, csum, old_saddr, ip.saddr, l4 | BPF_F_PSEUDO_HDR | 4);
  bpf_l4_csum_replace(skb, csum, old_daddr, ip.daddr, l4 | BPF_F_PSEUDO_HDR | 4);
  bpf_l4_csum_replace(skb, csum, seen->key.sport, rw->sport, l4 | 2);
  bpf_l4_csum_replace(skb, csum, seen->key.dport, rw->dport, l4 | 2);

  bpf_skb_store_bytes(skb, FP_IP4_OFF, &ip, sizeof(ip), 0);
  __u16 ports[2] = {rw->sport, rw->dport};
  bpf_skb_store_bytes(skb, FP_UDP4_OFF, ports, sizeof(ports), 0);
}

/* The same for IPv6: no header checksum; the UDP checksum through the pseudo header.
 * The first word (traffic class, flow label) and the hop limit as rw says. Where the
 * device gave the packet's sum (CHECKSUM_COMPLETE), the helper's update of that sum is
 * right for IPv4 only (whose header checksum cancels the addresses' change): the
 * changes of the addresses and of the first two words are added back for IPv6. */
static __always_inline void fp_rewrite6(struct __sk_buff *skb, const struct fp_seen *seen,
                                        const struct fp_rewrite *rw) {
  __u32 old_head[10], new_head[10];
  old_head[0] = seen->word0;
  old_head[1] = seen->word1;
  __builtin_memcpy(old_head + 2, seen->key.saddr, 16);
  __builtin_memcpy(old_head + 6, seen->key.daddr, 16);
  new_head[0] =
      bpf_htonl(0x60000000u | (__u32)rw->tos << 20) | (rw->flow_label & bpf_htonl(0xfffff));
  new_head[1] = seen->word1;
  ((__u8 *)&new_head[1])[3] = rw->ttl;
  __builtin_memcpy(new_head + 2, rw->saddr, 16);
  __builtin_memcpy(new_head + 6, rw->daddr, 16);
  const __u64 l4 = BPF_F_MARK_MANGLED_0;
  const __u32 csum = FP_UDP6_OFF + FP_UDP_CSUM;

  __s64 addr_diff = bpf_csum_diff(old_head + 2, 32, new_head + 2, 32, 0);
  __s64 head_diff = bpf_csum_diff(old_head, 8, new_head, 8, (__u32)addr_diff);
  bpf_l4_csum_replace(skb, csum, 0, (__u32)addr_diff, l4 | BPF_F_PSEUDO_HDR);
  bpf_l4_csum_replace(skb, csum, seen->key.sport, rw->sport, l4 | 2);
  bpf_l4_csum_replace(skb, csum, seen->key.dport, rw->dport, l4 | 2);
  bpf_csum_update(skb, (__u32)head_diff);

  bpf_skb_store_bytes(skb, FP_IP6_OFF, new_head, sizeof(new_head), 0);
  __u16 ports[2] = {rw->sport, rw->dport};
  bpf_skb_store_bytes(skb, FP_UDP6_OFF, ports, sizeof(ports), 0);
}

/* What becomes of a datagram of a session's direction. */
enum fp_verdict {
  FP_UP,      /* up untouched (counted and marked, if its direction waits) */
  FP_UP_HELD, /* up, its direction held back behind it */
  FP_CARRY,   /* rewritten as rw says and sent where route says */
};

struct fp_route {
  struct bpf_fib_lookup fib;
  long rc;
};

/* Whether the direction's ceiling was taken from the routes as they are now; read
 * before the rewrite, which the relay writes before it says which generation it is
 * of. */
static __always_inline int fp_routes_current(const struct fp_direction *dir) {
  return FP_READ_ONCE(dir->route_gen) == FP_READ_ONCE(fp_route_generation);
}

/* A route's own MTU: the relay's socket fragments a longer datagram at it, where the
 * forwarding lookup below checks it only if it is locked (or ip_forward_use_pmtu),
 * IPv6's as IPv4's. A datagram longer than that goes up, held, for the socket to
 * fragment; so does one whose direction's ceiling is of routes since changed. */
static __always_inline int fp_within_route_mtu(const struct fp_seen *seen,
                                               const struct fp_rewrite *rw, int routes_current) {
  return routes_current && (rw->max_ip_len == 0 || seen->ip_len <= rw->max_ip_len);
}

/* The lookups below are made as the stack makes them for what it receives and sends:
 * as from loopback (see fp_verdict), the neighbour left to the redirect. */
#define FP_LOOKUP_FLAGS BPF_FIB_LOOKUP_SKIP_NEIGH

/* An IPv4 lookup also gives the source that the host would choose for the route (its
 * preferred source, always one of the host's addresses as they are now: the kernel
 * chooses it again when they change), at almost no cost. Where that is the address
 * in question, it is the host's, and the lookup of its own (fp_is_local) is saved: in
 * the usual case, where the relay's address on a link is the one it sends from there.
 * IPv6's choice of a source is a walk of the device's addresses, dearer than the
 * lookup it would save. */
#define FP_SOURCE_FLAG(family) ((family) == 4 ? BPF_FIB_LOOKUP_SRC : 0)

/* Whether addr (family 4 or 6) is one of the host's addresses now: the route lookup of
 * a local destination answers NOT_FWDED (a local route), of an address the host no
 * longer has a unicast route (or none at all, the one case this cannot tell from a
 * local address: an address deleted on a host without a route that covers it still
 * counts as the host's; a datagram to it then meets the reverse-path check, whose
 * route the same host lacks as a rule). A datagram to an address the host no longer
 * has is not the host's to deliver; one from it is what the host's sockets can no
 * longer send. */
static __always_inline int fp_is_local(struct __sk_buff *skb, __u8 family, const __u8 *addr) {
  struct bpf_fib_lookup fib = {};
  fib.ifindex = FP_LOOPBACK_IFINDEX;
  if (family == 4) {
    fib.family = FP_AF_INET;
    __builtin_memcpy(&fib.ipv4_dst, addr, 4);
  } else {
    fib.family = FP_AF_INET6;
    __builtin_memcpy(fib.ipv6_dst, addr, 16);
  }
  fib.tot_len = sizeof(struct iphdr); /* no MTU of its own to meet */
  return bpf_fib_lookup(skb, &fib, sizeof(fib), FP_LOOKUP_FLAGS) == BPF_FIB_LKUP_RET_NOT_FWDED;
}

/* The stack's strict reverse-path filter (IPv4's rp_filter=1; for both families,
 * nftables' "fib saddr . iif oif missing", which firewalld sets up): the datagram's
 * source looked up as a destination, from loopback, with its destination as the
 * source, and its ports the other way round; it passes where the route leaves through
 * the device the datagram arrived on. The program cannot know the host's rp_filter
 * (loose, off, per device): a datagram that fails goes up, for the stack to decide. */
static __always_inline int fp_arrived_where_routed(struct __sk_buff *skb,
                                                   const struct fp_seen *seen,
                                                   int *to_preferred_source) {
  struct bpf_fib_lookup fib = {};
  fib.l4_protocol = IPPROTO_UDP;
  fib.sport = seen->key.dport;
  fib.dport = seen->key.sport;
  fib.tot_len = sizeof(struct iphdr); /* the way back's MTU is not this datagram's */
  fib.ifindex = FP_LOOPBACK_IFINDEX;
  if (seen->key.family == 4) {
    fib.family = FP_AF_INET;
    fib.tos = seen->tos;
    __builtin_memcpy(&fib.ipv4_src, seen->key.daddr, 4);
    __builtin_memcpy(&fib.ipv4_dst, seen->key.saddr, 4);
  } else {
    fib.family = FP_AF_INET6;
    __builtin_memcpy(fib.ipv6_src, seen->key.daddr, 16);
    __builtin_memcpy(fib.ipv6_dst, seen->key.saddr, 16);
  }
  const long rc = bpf_fib_lookup(skb, &fib, sizeof(fib),
                                 FP_LOOKUP_FLAGS | FP_SOURCE_FLAG(seen->key.family));
  if (rc != BPF_FIB_LKUP_RET_SUCCESS) return 0;
  /* The source the host would answer from: the datagram's destination (IPv4). */
  *to_preferred_source =
      seen->key.family == 4 && __builtin_memcmp(&fib.ipv4_src, seen->key.daddr, 4) == 0;
  return fib.ifindex == skb->ingress_ifindex;
}

/* Decides a datagram of the direction dir, parsed as parsed; where it is to be
 * carried, rw and route say how. */
static __always_inline enum fp_verdict fp_verdict(struct __sk_buff *skb, const struct fp_seen *seen,
                                                  enum fp_parsed parsed, struct fp_direction *dir,
                                                  __u32 d, struct fp_rewrite *rw,
                                                  struct fp_route *route) {
  /* Held back: what is not carried whole, and GRO/GSO aggregates, which go up to be
   * split by the stack. */
  if (parsed != FP_PLAIN || skb->gso_size != 0) return FP_UP_HELD;
  /* A wrong checksum: the host drops it, as it would from the session's socket; it is
   * not the session's datagram, and neither counts nor stamps the session. */
  const enum fp_checksum sum = fp_checksum(skb, seen);
  if (sum == FP_SUM_WRONG) return FP_UP;
  if (sum == FP_SUM_UNSURE) return FP_UP_HELD;
  /* Sent to an address the host no longer has: not the host's to deliver (the relay's
   * address deleted, the session's renumbered); like a wrong checksum, not the
   * session's datagram. Where it is the host's preferred source back to the sender, it
   * is the host's (FP_SOURCE_FLAG); otherwise asked on its own. */
  int local = 0;
  const int routed = fp_arrived_where_routed(skb, seen, &local);
  if (!local && !fp_is_local(skb, seen->key.family, seen->key.daddr)) return FP_UP;
  if (!routed) return FP_UP_HELD;
  if (!fp_gate(skb, dir, d)) return FP_UP;

  const int routes_current = fp_routes_current(dir);
  if (FP_READ_ONCE(dir->current) & 1)
    __builtin_memcpy(rw, &dir->out[1], sizeof(*rw));
  else
    __builtin_memcpy(rw, &dir->out[0], sizeof(*rw));
  if (rw->family != seen->key.family) return FP_UP_HELD;
  if (seen->ip_len > 0xffff) return FP_UP_HELD;
  if (!fp_within_route_mtu(seen, rw, routes_current)) return FP_UP_HELD;

  /* The route of the datagram as rewritten, looked up as for the relay's own sockets'
   * datagrams (which come from loopback as far as the routing rules are concerned);
   * the MTU checked. The kernel looks up only from a device that forwards: the relay's
   * host enables forwarding on loopback alone, which routes nothing else. */
  struct bpf_fib_lookup *fib = &route->fib;
  fib->l4_protocol = IPPROTO_UDP;
  fib->sport = rw->sport;
  fib->dport = rw->dport;
  fib->tot_len = (__u16)seen->ip_len;
  fib->ifindex = FP_LOOPBACK_IFINDEX;
  if (rw->family == 4) {
    fib->family = FP_AF_INET;
    fib->tos = rw->tos; /* the socket's, as its own route is looked up */
    __builtin_memcpy(&fib->ipv4_src, rw->saddr, 4);
    __builtin_memcpy(&fib->ipv4_dst, rw->daddr, 4);
  } else {
    fib->family = FP_AF_INET6;
    fib->flowinfo = bpf_htonl((__u32)rw->tos << 20); /* the label comes after the route */
    __builtin_memcpy(fib->ipv6_src, rw->saddr, 16);
    __builtin_memcpy(fib->ipv6_dst, rw->daddr, 16);
  }
  route->rc = bpf_fib_lookup(skb, fib, sizeof(*fib), FP_SOURCE_FLAG(rw->family));
  if ((route->rc != BPF_FIB_LKUP_RET_SUCCESS && route->rc != BPF_FIB_LKUP_RET_NO_NEIGH) ||
      fib->ifindex == FP_LOOPBACK_IFINDEX)
    return FP_UP_HELD;
  /* From an address the host no longer has: its socket's send fails (and says so).
   * Known to be the host's where it is the route's preferred source (IPv4). */
  const int preferred =
      rw->family == 4 && __builtin_memcmp(&fib->ipv4_src, rw->saddr, 4) == 0;
  if (!preferred && !fp_is_local(skb, rw->family, rw->saddr)) return FP_UP_HELD;
  /* Link padding (a short frame filled up to Ethernet's least) is not the datagram's:
   * the socket would send the datagram alone. */
  const __u32 whole = ETH_HLEN + seen->ip_len;
  if (skb->len > whole && bpf_skb_change_tail(skb, whole, 0) != 0) return FP_UP_HELD;
  return FP_CARRY;
}

/* Carries a datagram: rewritten, sent to the route's device, stamped and counted. */
static __always_inline int fp_carry(struct __sk_buff *skb, const struct fp_seen *seen,
                                    const struct fp_rewrite *rw, const struct fp_route *route,
                                    struct fp_direction *dir, __u32 d) {
  if (rw->family == 4)
    fp_rewrite4(skb, seen, rw);
  else
    fp_rewrite6(skb, seen, rw);

  long verdict;
  if (route->rc == BPF_FIB_LKUP_RET_SUCCESS) {
    __u8 macs[2 * ETH_ALEN];
    __builtin_memcpy(macs, route->fib.dmac, ETH_ALEN);
    __builtin_memcpy(macs + ETH_ALEN, route->fib.smac, ETH_ALEN);
    bpf_skb_store_bytes(skb, 0, macs, sizeof(macs), 0);
    verdict = bpf_redirect(route->fib.ifindex, 0);
  } else {
    /* The lookup left the next hop (gateway or destination) in its destination. */
    struct bpf_redir_neigh nh = {};
    nh.nh_family = route->fib.family;
    if (route->fib.family == FP_AF_INET)
      nh.ipv4_nh = route->fib.ipv4_dst;
    else
      __builtin_memcpy(nh.ipv6_nh, route->fib.ipv6_dst, 16);
    verdict = bpf_redirect_neigh(route->fib.ifindex, &nh, sizeof(nh), 0);
  }
  if (verdict != TC_ACT_REDIRECT) return TC_ACT_SHOT;

  FP_WRITE_ONCE(dir->last_ns, bpf_ktime_get_boot_ns());
  struct fp_totals *totals = bpf_map_lookup_elem(&fp_totals, &d);
  if (totals) {
    totals->datagrams += 1;
    totals->bytes += seen->udp_len - sizeof(struct udphdr);
  }
  return TC_ACT_REDIRECT;
}

/* A datagram that no flow matches, from a session's client to the relay's port at
 * another of the host's addresses (or a broadcast one): the listening socket takes it
 * as the session's, so it goes up holding the session's direction (marked, as the
 * session's datagrams that go up are), and the next one carried cannot overtake it.
 * Where the stack does not deliver it, the next one that comes up opens the direction
 * again. */
static __always_inline void fp_hold_for_client(struct __sk_buff *skb, const struct fp_seen *seen) {
  struct fp_client_key k = {};
  __builtin_memcpy(k.addr, seen->key.saddr, sizeof(k.addr));
  k.port = seen->key.sport;
  k.family = seen->key.family;
  struct fp_client *client = bpf_map_lookup_elem(&fp_clients, &k);
  if (!client || client->listen_port != seen->key.dport) return;
  __u32 slot = client->slot;
  struct fp_session *session = bpf_map_lookup_elem(&fp_sessions, &slot);
  if (!session) return;
  fp_hold(skb, &session->dir[FP_FROM_CLIENT], FP_FROM_CLIENT);
}

SEC("tc")
int fast_path(struct __sk_buff *skb) {
  struct fp_seen seen = {};
  const enum fp_parsed parsed = fp_parse(skb, &seen);
  if (parsed == FP_NO_SESSION) return FP_PASS_UP;

  struct fp_flow *flow = bpf_map_lookup_elem(&fp_flows, &seen.key);
  if (!flow) {
    fp_hold_for_client(skb, &seen);
    return FP_PASS_UP;
  }
  __u32 slot = flow->slot;
  __u32 d = flow->direction;
  __u32 generation = flow->generation;
  if (d > FP_FROM_UPSTREAM) return FP_PASS_UP;
  struct fp_session *session = bpf_map_lookup_elem(&fp_sessions, &slot);
  if (!session) return FP_PASS_UP;
  /* One bounded index on one path: what the verifier allows without CAP_PERFMON (a
   * pointer that differs by path is refused). */
  struct fp_direction *dir = &session->dir[d & 1];

  struct fp_rewrite rw;
  struct fp_route route = {};
  enum fp_verdict verdict = fp_verdict(skb, &seen, parsed, dir, d, &rw, &route);
  /* The slot given to another session since the flow's entry was found (or while it was
   * read): the stack decides, the direction held behind it. */
  if (verdict == FP_CARRY && !fp_slot_current(session, generation)) verdict = FP_UP_HELD;
  switch (verdict) {
    case FP_CARRY:
      return fp_carry(skb, &seen, &rw, &route, dir, d);
    case FP_UP_HELD:
      fp_hold(skb, dir, d);
      return FP_PASS_UP;
    default:
      return FP_PASS_UP;
  }
}

/* GPL-compatible, as bpf_fib_lookup requires. */
char LICENSE[] SEC("license") = "Dual BSD/GPL";
