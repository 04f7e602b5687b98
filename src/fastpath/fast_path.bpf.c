/* The relay's fast path: a tc ingress program (direct action) on the relay's
 * interfaces that carries the datagrams of established sessions itself, rewritten as
 * the relay's own sockets would send them, and passes everything else up untouched.
 *
 * A datagram is carried only when it is plain Ethernet + IPv4 (no options, no
 * fragment) or IPv6 (UDP right after the fixed header) + UDP, not a GRO aggregate,
 * its lengths agree, its addresses and ports are a session's (fp_flows), the
 * session's direction is open (the gate, see fast_path_layout.h), and the route of
 * the rewritten datagram leaves through a device other than loopback within the
 * device's MTU. Anything else goes up to the relay's sockets, which then meet (and
 * report) whatever the kernel says about it.
 *
 * Built with -mcpu=v3 for the atomics that return a value. */

#include <linux/bpf.h>
#include <linux/if_ether.h>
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
#define FP_IP_MF 0x2000
#define FP_IP_OFFSET 0x1fff

/* Offsets in the frame: Ethernet, then the IP header, then UDP. */
#define FP_IP4_OFF ETH_HLEN
#define FP_IP4_TTL_OFF (FP_IP4_OFF + 8)
#define FP_IP4_CSUM_OFF (FP_IP4_OFF + 10)
#define FP_IP4_ADDR_OFF (FP_IP4_OFF + 12)
#define FP_UDP4_OFF (FP_IP4_OFF + 20)
#define FP_IP6_OFF ETH_HLEN
#define FP_IP6_WORD1_OFF (FP_IP6_OFF + 4) /* payload length, next header, hop limit */
#define FP_IP6_HOP_OFF (FP_IP6_OFF + 7)
#define FP_IP6_ADDR_OFF (FP_IP6_OFF + 8)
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

/* What the program reads of a datagram before it changes anything: once a helper has
 * changed the packet, the verifier no longer lets the program read it directly. */
struct fp_seen {
  struct fp_flow_key key;
  __u32 ip_len;  /* IP header and payload */
  __u32 udp_len; /* UDP header and payload */
  __u32 word1;   /* IPv6: payload length, next header, hop limit (network order) */
  __u16 check;   /* the UDP checksum as it arrived */
  __u8 ttl;
  __u8 tos;
};

/* Reads the headers: 0 where the datagram is one that the program may carry; 1 where it
 * may be a session's but is not to be carried (a first fragment, IP options, lengths
 * that disagree), so that the session's later datagrams wait for it; -1 where it is
 * no datagram of any session (not UDP, a later fragment, headers cut short). */
static __always_inline int fp_parse(struct __sk_buff *skb, struct fp_seen *seen) {
  void *data = (void *)(long)skb->data;
  void *data_end = (void *)(long)skb->data_end;
  struct ethhdr *eth = data;
  struct udphdr *udp;
  __u32 frame_len = skb->len;

  if ((void *)(eth + 1) > data_end) return -1;
  if (skb->protocol == bpf_htons(ETH_P_IP)) {
    struct iphdr *ip = (void *)(eth + 1);
    if ((void *)(ip + 1) > data_end) return -1;
    if (ip->version != 4 || ip->ihl < 5 || ip->protocol != IPPROTO_UDP) return -1;
    /* A later fragment has no UDP header: nothing to match it by. */
    if (ip->frag_off & bpf_htons(FP_IP_OFFSET)) return -1;
    __builtin_memcpy(seen->key.saddr, &ip->saddr, 4);
    __builtin_memcpy(seen->key.daddr, &ip->daddr, 4);
    seen->key.family = 4;
    seen->ttl = ip->ttl;
    seen->tos = ip->tos;
    if (ip->ihl != 5) {
      /* Options: matched by its ports, to be held back, never carried. Read by a
       * helper: a packet pointer moved by a variable needs CAP_PERFMON. */
      struct udphdr u;
      if (bpf_skb_load_bytes(skb, ETH_HLEN + ip->ihl * 4, &u, sizeof(u)) != 0) return -1;
      seen->key.sport = u.source;
      seen->key.dport = u.dest;
      return 1;
    }
    udp = (void *)(ip + 1);
    if ((void *)(udp + 1) > data_end) return -1;
    seen->key.sport = udp->source;
    seen->key.dport = udp->dest;
    seen->check = udp->check;
    /* The first fragment of a datagram: its session's later datagrams must wait for it. */
    if (ip->frag_off & bpf_htons(FP_IP_MF)) return 1;
    seen->ip_len = bpf_ntohs(ip->tot_len);
    seen->udp_len = bpf_ntohs(udp->len);
    if (seen->udp_len < sizeof(*udp) || seen->udp_len + sizeof(*ip) != seen->ip_len) return 1;
  } else if (skb->protocol == bpf_htons(ETH_P_IPV6)) {
    struct ipv6hdr *ip6 = (void *)(eth + 1);
    if ((void *)(ip6 + 1) > data_end) return -1;
    if (ip6->version != 6) return -1;
    __builtin_memcpy(seen->key.saddr, &ip6->saddr, 16);
    __builtin_memcpy(seen->key.daddr, &ip6->daddr, 16);
    __builtin_memcpy(&seen->word1, (__u8 *)ip6 + 4, 4);
    seen->key.family = 6;
    seen->ttl = ip6->hop_limit;
    seen->tos = 0;
    if (ip6->nexthdr == FP_IPV6_FRAGMENT) {
      /* The first fragment (offset 0) right before UDP: matched, to be held back. */
      __u8 *frag = (void *)(ip6 + 1);
      if ((void *)(frag + 8) > data_end) return -1;
      if (frag[0] != IPPROTO_UDP || (frag[2] & 0xff) != 0 || (frag[3] & 0xf8) != 0) return -1;
      struct udphdr *u = (void *)(frag + 8);
      if ((void *)(u + 1) > data_end) return -1;
      seen->key.sport = u->source;
      seen->key.dport = u->dest;
      return 1;
    }
    if (ip6->nexthdr != IPPROTO_UDP) return -1;
    udp = (void *)(ip6 + 1);
    if ((void *)(udp + 1) > data_end) return -1;
    seen->key.sport = udp->source;
    seen->key.dport = udp->dest;
    seen->check = udp->check;
    seen->udp_len = bpf_ntohs(udp->len);
    /* A jumbogram (payload length 0) fails here too; zero is no checksum, which IPv6
     * does not allow. */
    if (seen->udp_len < sizeof(*udp) || seen->udp_len != bpf_ntohs(ip6->payload_len) ||
        udp->check == 0)
      return 1;
    seen->ip_len = seen->udp_len + sizeof(*ip6);
  } else {
    return -1;
  }
  /* Truncated: the frame holds less than the IP length says (more is link padding). */
  if (frame_len < ETH_HLEN + seen->ip_len) return 1;
  return 0;
}

/* The gate of an arriving datagram's direction: 1 where the kernel carries it, 0 where
 * it goes up (counted and, from a client, marked with its count). */
static __always_inline int fp_gate(struct __sk_buff *skb, struct fp_direction *dir, __u32 d) {
  __u32 g = FP_READ_ONCE(dir->gate);
  if (g & FP_OPEN) return 1;
  __u32 ow = FP_READ_ONCE(dir->open_when);
  if (ow & FP_ARMED) {
    __u32 want = ow & FP_COUNT_MASK;
    if (__sync_val_compare_and_swap(&dir->gate, want, want | FP_OPEN) == want) return 1;
  }
  __u32 n = __sync_fetch_and_add(&dir->gate, 1) + 1;
  if (n & FP_OPEN) return 1; /* opened meanwhile by a datagram on another CPU */
  if (d == FP_FROM_CLIENT) skb->mark = FP_MARK_TAG | (n & FP_COUNT_MASK);
  return 0;
}

/* A datagram of a session that goes up although it is the session's (a fragment, an
 * aggregate, no route, too large for the route): if its direction was open, it waits
 * again, so that the later datagrams do not overtake this one on the socket path; the
 * count goes on from where it stood, so that the relay's earlier word to open it
 * (open_when) cannot open it again. Counted and, from a client, marked. */
static __always_inline void fp_hold(struct __sk_buff *skb, struct fp_direction *dir, __u32 d) {
  __sync_fetch_and_and(&dir->gate, ~FP_OPEN);
  __u32 n = __sync_fetch_and_add(&dir->gate, 1) + 1;
  if (d == FP_FROM_CLIENT) skb->mark = FP_MARK_TAG | (n & FP_COUNT_MASK);
}

/* Rewrites an IPv4 datagram as rw says, its checksums updated. A UDP checksum of 0
 * (none) stays 0; one that would become 0 is written as 0xffff. */
static __always_inline void fp_rewrite4(struct __sk_buff *skb, const struct fp_seen *seen,
                                        const struct fp_rewrite *rw) {
  __u32 old_saddr, old_daddr, new_saddr, new_daddr;
  __builtin_memcpy(&old_saddr, seen->key.saddr, 4);
  __builtin_memcpy(&old_daddr, seen->key.daddr, 4);
  __builtin_memcpy(&new_saddr, rw->saddr, 4);
  __builtin_memcpy(&new_daddr, rw->daddr, 4);
  __u16 old_ttl = bpf_htons((__u16)(seen->ttl << 8 | IPPROTO_UDP));
  __u16 new_ttl = bpf_htons((__u16)(rw->ttl << 8 | IPPROTO_UDP));
  const __u64 l4 = BPF_F_MARK_MANGLED_0;
  const __u32 csum = FP_UDP4_OFF + FP_UDP_CSUM;

  bpf_l3_csum_replace(skb, FP_IP4_CSUM_OFF, old_saddr, new_saddr, 4);
  bpf_l3_csum_replace(skb, FP_IP4_CSUM_OFF, old_daddr, new_daddr, 4);
  bpf_l3_csum_replace(skb, FP_IP4_CSUM_OFF, old_ttl, new_ttl, 2);
  bpf_l4_csum_replace(skb, csum, old_saddr, new_saddr, l4 | BPF_F_PSEUDO_HDR | 4);
  bpf_l4_csum_replace(skb, csum, old_daddr, new_daddr, l4 | BPF_F_PSEUDO_HDR | 4);
  bpf_l4_csum_replace(skb, csum, seen->key.sport, rw->sport, l4 | 2);
  bpf_l4_csum_replace(skb, csum, seen->key.dport, rw->dport, l4 | 2);

  __u32 addrs[2] = {new_saddr, new_daddr};
  bpf_skb_store_bytes(skb, FP_IP4_ADDR_OFF, addrs, sizeof(addrs), 0);
  __u8 ttl = rw->ttl;
  bpf_skb_store_bytes(skb, FP_IP4_TTL_OFF, &ttl, 1, 0);
  __u16 ports[2] = {rw->sport, rw->dport};
  bpf_skb_store_bytes(skb, FP_UDP4_OFF, ports, sizeof(ports), 0);
}

/* The same for IPv6: no header checksum; the UDP checksum through the pseudo header.
 * Where the device gave the packet's sum (CHECKSUM_COMPLETE), the helper's update of
 * that sum is right for IPv4 only (whose header checksum cancels the addresses'
 * change): the address and hop limit changes are added back for IPv6. */
static __always_inline void fp_rewrite6(struct __sk_buff *skb, const struct fp_seen *seen,
                                        const struct fp_rewrite *rw) {
  __u32 old_addrs[8], new_addrs[8];
  __builtin_memcpy(old_addrs, seen->key.saddr, 16);
  __builtin_memcpy(old_addrs + 4, seen->key.daddr, 16);
  __builtin_memcpy(new_addrs, rw->saddr, 16);
  __builtin_memcpy(new_addrs + 4, rw->daddr, 16);
  __u32 old_word1 = seen->word1;
  __u32 new_word1 = old_word1;
  ((__u8 *)&new_word1)[3] = rw->ttl;
  const __u64 l4 = BPF_F_MARK_MANGLED_0;
  const __u32 csum = FP_UDP6_OFF + FP_UDP_CSUM;

  __s64 addr_diff = bpf_csum_diff(old_addrs, sizeof(old_addrs), new_addrs, sizeof(new_addrs), 0);
  __s64 hop_diff = bpf_csum_diff(&old_word1, 4, &new_word1, 4, 0);
  bpf_l4_csum_replace(skb, csum, 0, (__u32)addr_diff, l4 | BPF_F_PSEUDO_HDR);
  bpf_l4_csum_replace(skb, csum, seen->key.sport, rw->sport, l4 | 2);
  bpf_l4_csum_replace(skb, csum, seen->key.dport, rw->dport, l4 | 2);
  bpf_csum_update(skb, (__u32)addr_diff);
  bpf_csum_update(skb, (__u32)hop_diff);

  bpf_skb_store_bytes(skb, FP_IP6_ADDR_OFF, new_addrs, sizeof(new_addrs), 0);
  __u8 hop = rw->ttl;
  bpf_skb_store_bytes(skb, FP_IP6_HOP_OFF, &hop, 1, 0);
  __u16 ports[2] = {rw->sport, rw->dport};
  bpf_skb_store_bytes(skb, FP_UDP6_OFF, ports, sizeof(ports), 0);
}

SEC("tc")
int fast_path(struct __sk_buff *skb) {
  struct fp_seen seen = {};

  const int parsed = fp_parse(skb, &seen);
  if (parsed < 0) return FP_PASS_UP;

  struct fp_flow *flow = bpf_map_lookup_elem(&fp_flows, &seen.key);
  if (!flow) return FP_PASS_UP;
  __u32 slot = flow->slot;
  __u32 d = flow->direction;
  if (d > FP_FROM_UPSTREAM) return FP_PASS_UP;
  struct fp_session *session = bpf_map_lookup_elem(&fp_sessions, &slot);
  if (!session) return FP_PASS_UP;
  /* One bounded index on one path: what the verifier allows without CAP_PERFMON (a
   * pointer that differs by path is refused). */
  struct fp_direction *dir = &session->dir[d & 1];

  /* Held back: what is not carried whole, and GRO/GSO aggregates, which go up to be
   * split by the stack. */
  if (parsed != 0 || skb->gso_size != 0) {
    fp_hold(skb, dir, d);
    return FP_PASS_UP;
  }
  if (!fp_gate(skb, dir, d)) return FP_PASS_UP;

  struct fp_rewrite rw;
  if (FP_READ_ONCE(dir->current) & 1)
    __builtin_memcpy(&rw, &dir->out[1], sizeof(rw));
  else
    __builtin_memcpy(&rw, &dir->out[0], sizeof(rw));
  if (rw.family != seen.key.family) {
    fp_hold(skb, dir, d);
    return FP_PASS_UP;
  }

  /* The route of the datagram as rewritten, looked up as for the relay's own sockets'
   * datagrams (which come from loopback as far as the routing rules are concerned);
   * the MTU checked. The kernel looks up only from a device that forwards: the relay's
   * host enables forwarding on loopback alone, which routes nothing else. */
  struct bpf_fib_lookup fib = {};
  fib.l4_protocol = IPPROTO_UDP;
  fib.sport = rw.sport;
  fib.dport = rw.dport;
  if (seen.ip_len > 0xffff) {
    fp_hold(skb, dir, d);
    return FP_PASS_UP;
  }
  fib.tot_len = (__u16)seen.ip_len;
  fib.ifindex = FP_LOOPBACK_IFINDEX;
  if (rw.family == 4) {
    fib.family = FP_AF_INET;
    fib.tos = seen.tos;
    __builtin_memcpy(&fib.ipv4_src, rw.saddr, 4);
    __builtin_memcpy(&fib.ipv4_dst, rw.daddr, 4);
  } else {
    fib.family = FP_AF_INET6;
    __builtin_memcpy(fib.ipv6_src, rw.saddr, 16);
    __builtin_memcpy(fib.ipv6_dst, rw.daddr, 16);
  }
  long rc = bpf_fib_lookup(skb, &fib, sizeof(fib), 0);
  if ((rc != BPF_FIB_LKUP_RET_SUCCESS && rc != BPF_FIB_LKUP_RET_NO_NEIGH) ||
      fib.ifindex == FP_LOOPBACK_IFINDEX) {
    fp_hold(skb, dir, d);
    return FP_PASS_UP;
  }

  if (rw.family == 4)
    fp_rewrite4(skb, &seen, &rw);
  else
    fp_rewrite6(skb, &seen, &rw);

  long verdict;
  if (rc == BPF_FIB_LKUP_RET_SUCCESS) {
    __u8 macs[2 * ETH_ALEN];
    __builtin_memcpy(macs, fib.dmac, ETH_ALEN);
    __builtin_memcpy(macs + ETH_ALEN, fib.smac, ETH_ALEN);
    bpf_skb_store_bytes(skb, 0, macs, sizeof(macs), 0);
    verdict = bpf_redirect(fib.ifindex, 0);
  } else {
    /* The lookup left the next hop (gateway or destination) in its destination. */
    struct bpf_redir_neigh nh = {};
    nh.nh_family = fib.family;
    if (fib.family == FP_AF_INET)
      nh.ipv4_nh = fib.ipv4_dst;
    else
      __builtin_memcpy(nh.ipv6_nh, fib.ipv6_dst, 16);
    verdict = bpf_redirect_neigh(fib.ifindex, &nh, sizeof(nh), 0);
  }
  if (verdict != TC_ACT_REDIRECT) return TC_ACT_SHOT;

  FP_WRITE_ONCE(dir->last_ns, bpf_ktime_get_boot_ns());
  struct fp_totals *totals = bpf_map_lookup_elem(&fp_totals, &d);
  if (totals) {
    totals->datagrams += 1;
    totals->bytes += seen.udp_len - sizeof(struct udphdr);
  }
  return TC_ACT_REDIRECT;
}

/* GPL-compatible, as bpf_fib_lookup requires. */
char LICENSE[] SEC("license") = "Dual BSD/GPL";
