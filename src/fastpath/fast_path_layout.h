/* What the kernel's fast path and the relay share: the maps' keys and values. Read by
 * the BPF program (C) and by the relay (C++); plain fixed-size fields only. */
#ifndef UDP_RELAY_FAST_PATH_LAYOUT_H
#define UDP_RELAY_FAST_PATH_LAYOUT_H

#include <linux/types.h>

/* C names, as the BPF program has them. */
/* NOLINTBEGIN(readability-identifier-naming) */

/* A datagram's addresses and ports as it arrives, ports in network order. IPv4
 * addresses fill the first 4 bytes of their field, the rest zero. */
struct fp_flow_key {
  __u8 saddr[16];
  __u8 daddr[16];
  __u16 sport;
  __u16 dport;
  __u8 family; /* 4 or 6 */
  __u8 pad[3];
};

/* The two directions of a session. */
#define FP_FROM_CLIENT 0
#define FP_FROM_UPSTREAM 1

/* What fp_flows maps a key to: the session's slot, which of its directions, and the
 * slot's generation when the entry was made (see fp_session). */
struct fp_flow {
  __u32 slot;
  __u32 direction;
  __u32 generation;
};

/* A session's client by its address and port alone (IPv4 in the first 4 bytes): the
 * listening socket takes the client's datagrams to any of the host's addresses (and to
 * a broadcast one) as the session's, so one that no flow matches, to the relay's port,
 * holds the session's direction as it goes up. listen_port in network order. */
struct fp_client_key {
  __u8 addr[16];
  __u16 port;
  __u8 family; /* 4 or 6 */
  __u8 pad;
};

struct fp_client {
  __u32 slot;
  __u16 listen_port;
  __u16 pad;
};

/* What a datagram of one direction leaves as: addresses and ports (network order),
 * and the header fields the relay's own socket would send it with. */
struct fp_rewrite {
  __u8 saddr[16];
  __u8 daddr[16];
  __u16 sport;
  __u16 dport;
  __u8 family;
  __u8 ttl;
  /* The longest IP datagram (header and payload) that the relay's socket sends whole
   * on the route: its own MTU (`ip route ... mtu N`); 0: the route has none of its
   * own, and the route lookup's own check (the device's MTU, a learnt path MTU)
   * suffices. */
  __u16 max_ip_len;
  __u8 tos;         /* IPv4 TOS / IPv6 traffic class the socket sends */
  __u8 df;          /* 1 where the socket sets IPv4's DF */
  __u16 pad;
  __u32 flow_label; /* the IPv6 flow label (network order, low 20 bits) */
};

/* gate: bits 31..16 the count of datagrams passed up to the socket path while the
 * direction waits, modulo 2^16: the program adds FP_COUNT_ONE, which wraps within those
 * bits and never reaches the ones below; bits 15..8 the direction's epoch, the relay's
 * alone (a new one where it starts the direction afresh: a new session in the slot, a
 * client that moved); bit 0 FP_OPEN once the kernel carries the direction.
 * open_when: written by the relay, count << FP_COUNT_SHIFT | epoch | FP_ARMED: "open
 * once exactly count datagrams of this epoch have been passed up", which the program
 * does by one compare-and-swap on gate, so that no datagram can overtake one still on
 * the socket path. A gate started afresh gets its new epoch in one store, so that no
 * word to open written before (and read by the program before the store) matches it. */
#define FP_OPEN 0x1u
#define FP_ARMED 0x1u
#define FP_EPOCH_SHIFT 8
#define FP_EPOCH_MASK 0xff00u
#define FP_COUNT_SHIFT 16
#define FP_COUNT_ONE (1u << FP_COUNT_SHIFT)
#define FP_COUNT_MASK 0xffffu /* a count as a mark and the relay's word have it */
#define FP_GATE_COUNT(gate) ((gate) >> FP_COUNT_SHIFT)

/* A datagram from a client passed up while its direction waits carries FP_MARK_TAG |
 * its direction's epoch << 16 | its count (1, 2, ...) in skb->mark, which the relay
 * reads (SO_RCVMARK) to know which of them it has taken: a mark of another epoch (of
 * the slot's previous session, or of the client's session before, whose slot was
 * another) says nothing of this one's datagrams. */
#define FP_MARK_TAG 0xa5000000u
#define FP_MARK_TAG_MASK 0xff000000u
#define FP_MARK_OF(gate) \
  (FP_MARK_TAG | ((gate) & FP_EPOCH_MASK) << (16 - FP_EPOCH_SHIFT) | FP_GATE_COUNT(gate))
#define FP_MARK_EPOCH(mark) (((mark) >> (16 - FP_EPOCH_SHIFT)) & FP_EPOCH_MASK)

struct fp_direction {
  __u64 last_ns; /* boot clock (CLOCK_BOOTTIME) of the last datagram carried in the kernel */
  __u32 gate;
  __u32 open_when;
  /* Two copies, so that the relay can change one while the program reads the other;
   * current (0 or 1) says which is in force. */
  struct fp_rewrite out[2];
  __u32 current;
  /* The routes' generation (fp_route_generation) that out's max_ip_len was taken
   * from: a direction of an older one goes up until the relay has looked again. */
  __u32 route_gen;
};

/* One session, in the slot of its socket's local port. generation: changed by the
 * relay before it rewrites the slot for another session (then the flows' entries are
 * made with the new one); the program carries a datagram only if the slot's generation
 * is still its flow entry's after it read the slot, so that a datagram of the slot's
 * previous session (its entry found before the relay removed it) is never sent as the
 * next session's, nor with a rewrite read half old and half new. */
struct fp_session {
  struct fp_direction dir[2];
  __u32 generation;
  __u32 pad;
};

#define FP_SLOTS 65536
#define FP_FLOWS (2 * FP_SLOTS)

/* Per CPU, per direction: datagrams and payload bytes carried in the kernel. */
struct fp_totals {
  __u64 datagrams;
  __u64 bytes;
};

/* NOLINTEND(readability-identifier-naming) */

#endif
