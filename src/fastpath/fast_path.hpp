#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/socket_address.hpp"

struct fp_session;

namespace fastpath {

// One session's two ends as its datagrams carry them.
struct Flow {
  platform::SocketAddress client;        // the client's address and port
  in6_addr relayAddress{};               // the address the client last sent to (IPv4-mapped)
  std::uint16_t relayPort = 0;           // the listening port
  platform::SocketAddress sessionLocal;  // the session socket's own address and port
  platform::SocketAddress upstream;      // the upstream's address and port
  std::uint8_t toUpstreamTtl = 64;       // hop limits the relay's sockets send with
  std::uint8_t toClientTtl = 64;
  // The other header fields the relay's sockets send with, in both directions: TOS or
  // traffic class, IPv4's DF, and whether the host gives IPv6 datagrams flow labels.
  std::uint8_t tos = 0;
  bool dontFragment = true;
  bool flowLabels = true;
};

// The kernel's part of relaying: a tc program on every interface but loopback that
// carries the datagrams of established sessions itself, rewritten as the relay's own
// sockets would send them, and passes everything else up to the relay's sockets. The
// relay keeps every session's socket (its port), decides what is a session, and reads
// here what the kernel carried: the times of the last datagrams and the counts.
//
// A direction waits at first: its datagrams go up the socket path, counted, until the
// relay says how many it has taken (open*After); the kernel then carries the
// direction from the next datagram on, if exactly that many went up. So a session's
// datagrams keep their order when it moves into the kernel.
//
// Shared by the workers: each session's slot (its socket's local port) is touched by
// its own worker only.
class FastPath {
 public:
  // Loads and attaches the program; null where the kernel, BPF, tc or the process's
  // privileges refuse it (nothing said: the relay relays on its sockets). whyNot, if
  // given, receives what refused it, for a debug message or a test's log.
  static std::unique_ptr<FastPath> start(std::string* whyNot = nullptr);
  ~FastPath();  // detached from every interface
  FastPath(const FastPath&) = delete;
  FastPath& operator=(const FastPath&) = delete;

  // Entries for a session, the client's direction waiting; the replies' direction is
  // open at once unless repliesMayWait (a restored session: its socket may hold replies
  // from before). False where the kernel cannot carry it (the client and the upstream
  // of different families, a link-local address): the socket path carries it all.
  bool add(const Flow& flow, bool repliesMayWait);
  // Both entries out; before the session's socket is closed.
  void remove(const Flow& flow);
  // The client now sends to another of the relay's addresses: its direction's entry
  // follows, waiting again, and replies leave from that address.
  void moveClient(Flow& flow, const in6_addr& relayAddress);
  // The header fields the sockets send with changed (the system's defaults): both
  // directions' datagrams leave with flow's from the next one on.
  void updateSent(const Flow& flow);

  // The count that a datagram from a client passed up while waiting carries in its
  // mark, if the mark is one.
  static std::optional<std::uint32_t> countInMark(std::uint32_t mark);
  // The relay has taken the client's datagrams up to count (from their marks).
  void openFromClientAfter(std::uint16_t slot, std::uint32_t count);
  // Replies passed up so far; then, the socket seen empty, open after that many.
  std::uint32_t repliesPassedUp(std::uint16_t slot) const;
  void openFromUpstreamAfter(std::uint16_t slot, std::uint32_t count);
  bool isOpen(std::uint16_t slot, int direction) const;

  // Boot-clock times (nanoseconds) of the last datagram of each direction that the
  // kernel carried for the session in slot; 0: none yet.
  std::uint64_t lastFromClient(std::uint16_t slot) const;
  std::uint64_t lastFromUpstream(std::uint16_t slot) const;

  struct Totals {
    std::uint64_t toUpstreamDatagrams = 0, toUpstreamBytes = 0;
    std::uint64_t toClientDatagrams = 0, toClientBytes = 0;
  };
  // What the kernel carried, summed over the CPUs.
  Totals totals() const;

 private:
  struct Loaded;
  explicit FastPath(std::unique_ptr<Loaded> loaded);
  fp_session& slot(std::uint16_t port) const;

  std::unique_ptr<Loaded> loaded_;
};

}  // namespace fastpath
