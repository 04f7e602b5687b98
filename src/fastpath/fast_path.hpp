#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "platform/socket_address.hpp"
#include "relay/kernel_path.hpp"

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
  // The longest IP datagrams that the relay's sockets send whole on each direction's
  // route, where its own MTU says less than the device's (0: no ceiling of its own),
  // and the routes' generation they were taken from.
  std::uint16_t toUpstreamMaxIpLen = 0;
  std::uint16_t toClientMaxIpLen = 0;
  std::uint32_t routeGeneration = 0;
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
  // privileges refuse it, with what refused it in why (the relay then relays on its
  // sockets, and shows why on its metrics page).
  static std::unique_ptr<FastPath> start(platform::Error& why);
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
  // The count in the mark of a datagram taken from the client of the session in slot,
  // if it is a mark of that session's client direction as it now waits: not one given
  // by the slot's previous session, by the client's session before (another slot, as
  // far as its epoch and count tell them apart), or before the client moved.
  std::optional<std::uint32_t> takenCount(std::uint16_t slot, std::uint32_t mark) const;
  // The client's direction waiting again in a new epoch, none counted: no mark given
  // before opens it.
  void restartFromClient(std::uint16_t slot);
  // The relay has taken the client's datagrams up to count (from their marks).
  void openFromClientAfter(std::uint16_t slot, std::uint32_t count);
  // Replies passed up so far; then, the socket seen empty, open after that many.
  std::uint32_t repliesPassedUp(std::uint16_t slot) const;
  void openFromUpstreamAfter(std::uint16_t slot, std::uint32_t count);
  bool isOpen(std::uint16_t slot, int direction) const;
  // Holds an open direction back from the relay's side, as the program holds it behind
  // a datagram that goes up: its next datagram goes up the socket path, through the
  // host's netfilter, and the direction opens again only once the relay has said so
  // afresh (the count moves on: no earlier word of the relay's can open it). Any
  // thread. False where the direction was not open.
  bool hold(std::uint16_t slot, int direction);
  // The count at which hold() last held the direction: where the count still stands
  // there, no datagram of the direction has gone up since.
  std::uint32_t heldAt(std::uint16_t slot, int direction) const;

  // The routes' generation: raised at each change of the routes' own MTUs, after which
  // the kernel sends up a direction whose ceiling is of an older one (holding it)
  // until the relay gives it the ceiling of the new routes (setCeilings).
  std::uint32_t routeGeneration() const;
  void setRouteGeneration(std::uint32_t generation);
  std::uint32_t routeGenerationOf(std::uint16_t slot) const;
  void setCeilings(std::uint16_t slot, std::uint16_t toUpstreamMaxIpLen,
                   std::uint16_t toClientMaxIpLen, std::uint32_t generation);

  // Boot-clock times (nanoseconds) of the last datagram of each direction that the
  // kernel carried for the session in slot; 0: none yet.
  std::uint64_t lastFromClient(std::uint16_t slot) const;
  std::uint64_t lastFromUpstream(std::uint16_t slot) const;

  // What the kernel carried, summed over the CPUs, as the relay counts it.
  using Totals = relay::KernelPath::Totals;
  Totals totals() const;

 private:
  struct Loaded;
  explicit FastPath(std::unique_ptr<Loaded> loaded);
  fp_session& slot(std::uint16_t port) const;
  // A direction's gate started afresh: waiting, none counted, in a new epoch (not that of
  // gate, where the slot was used before).
  std::uint32_t afresh(std::uint32_t gate, bool used);

  std::unique_ptr<Loaded> loaded_;
  // hold()'s counts, by 2 * slot + direction; kNeverHeld where none since add().
  std::unique_ptr<std::atomic<std::uint32_t>[]> heldAt_;
  // The epochs given out, shared by the workers: a session's direction has one that its
  // client's session before most likely had not.
  std::atomic<std::uint32_t> epochs_{0};
};

}  // namespace fastpath
