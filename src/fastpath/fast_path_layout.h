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

/* What fp_flows maps a key to: the session's slot and which of its directions. */
struct fp_flow {
  __u32 slot;
  __u32 direction;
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
  __u16 max_ip_len; /* the longest IP datagram carried; 0: no ceiling of its own */
  __u8 tos;         /* IPv4 TOS / IPv6 traffic class the socket sends */
  __u8 df;          /* 1 where the socket sets IPv4's DF */
  __u16 pad;
  __u32 flow_label; /* the IPv6 flow label (network order, low 20 bits) */
};

/* gate: the count of datagrams passed up to the socket path while the direction
 * waits (low 24 bits), and FP_OPEN once the kernel carries the direction.
 * open_when: written by the relay, FP_ARMED | count: "open once exactly count
 * datagrams have been passed up", which the program does by one compare-and-swap
 * on gate, so that no datagram can overtake one still on the socket path. */
#define FP_OPEN 0x80000000u
#define FP_ARMED 0x40000000u
#define FP_COUNT_MASK 0x00ffffffu

/* A datagram from a client passed up while its direction waits carries
 * FP_MARK_TAG | its count (1, 2, ...) in skb->mark, which the relay reads
 * (SO_RCVMARK) to know which of them it has taken. */
#define FP_MARK_TAG 0xa5000000u
#define FP_MARK_TAG_MASK 0xff000000u

struct fp_direction {
  __u64 last_ns; /* boot clock (CLOCK_BOOTTIME) of the last datagram carried in the kernel */
  __u32 gate;
  __u32 open_when;
  /* Two copies, so that the relay can change one while the program reads the other;
   * current (0 or 1) says which is in force. */
  struct fp_rewrite out[2];
  __u32 current;
  __u32 pad;
};

/* One session, in the slot of its socket's local port. */
struct fp_session {
  struct fp_direction dir[2];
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
