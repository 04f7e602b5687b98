#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "fastpath/fast_path.hpp"
#include "platform/socket_address.hpp"
#include "relay/kernel_path.hpp"

namespace fastpath {

// The relay's sessions in the kernel's fast path: what the relay's logic tells of its
// sessions, turned into the fast path's entries, and what the kernel carried read back
// as the relay's times and counts.
class KernelFastPath final : public relay::KernelPath {
 public:
  // Null where the fast path cannot start here (nothing said). upstream: where every
  // session's socket is connected; listenPort: the relay's own port.
  static std::unique_ptr<KernelFastPath> start(const platform::SocketAddress& upstream,
                                               std::uint16_t listenPort);

  void sessionOpened(relay::session& sess, bool restored) override;
  void sessionEnded(relay::session& sess) override;
  void clientDatagramTaken(relay::session& sess, std::uint32_t mark) override;
  void settle(relay::session& sess) override;
  platform::TimePoint lastFromClient(const relay::session& sess) const override;
  platform::TimePoint lastFromUpstream(const relay::session& sess) const override;
  Totals totals() const override;

 private:
  KernelFastPath(std::unique_ptr<FastPath> fast, const platform::SocketAddress& upstream,
                 std::uint16_t listenPort);

  // The session's flow as the kernel has it.
  Flow flowOf(const relay::session& sess) const;

  std::unique_ptr<FastPath> fast_;
  const platform::SocketAddress upstream_;
  const std::uint16_t listenPort_;
  // Each slot's addresses as the kernel has them: where its client sends to and its
  // socket's own; a slot is one session's, touched by that session's worker alone. A
  // port that one worker's session gave up and another's took is handed over by the
  // kernel: the first worker is done with the slot before its socket's close, the next
  // begins after its socket's connect, and the kernel's port table orders the two.
  struct SlotAddresses {
    in6_addr relay{};
    in6_addr local{};  // IPv4-mapped for IPv4; the port is the slot
  };
  std::vector<SlotAddresses> slots_;
  // The hop limit the sessions' sockets send with (the system's default), read once.
  std::atomic<int> hopLimit_{0};
};

}  // namespace fastpath
