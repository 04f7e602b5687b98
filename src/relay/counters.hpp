#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/counter.hpp"

namespace relay {

// Why a session ended.
enum class SessionEnd : std::uint8_t {
  clientSilence,    // the sweeper found its client silent for more than Timeout
  upstreamSilence,  // its upstream socket delivered nothing for Timeout
  receiveFailure,   // a receive on its upstream socket failed
};
// How many; metrics.cpp checks at compile time that each has its label and that this
// count matches them.
inline constexpr std::size_t kSessionEnds = 3;

// Why a datagram that reached the relay was not relayed.
enum class Loss : std::uint8_t {
  refusedSource,   // its source can be no client (the relay itself, a broadcast address)
  dialFailure,     // its client's session could not be opened
  sessionLimit,    // its source holds the most sessions it may
  sendToUpstream,  // the send on the session's socket failed
  sendToClient,    // a reply's send through the listening socket failed
};
inline constexpr std::size_t kLosses = 5;  // checked as kSessionEnds is

// What one worker has done, counted by its own thread alone and read by any other
// (the metrics endpoint): no counter is shared between threads, so counting costs the
// data path no locked instruction and no cache line that another core writes.
struct alignas(64) WorkerCounters {
  platform::Counter sessionsOpened;    // new clients, and sessions kept across a restart
  platform::Counter sessionsRestored;  // of those, the ones kept across a restart
  std::array<platform::Counter, kSessionEnds> sessionsEnded;
  platform::Counter toUpstreamDatagrams;  // client datagrams sent on to the upstream
  platform::Counter toUpstreamBytes;
  platform::Counter toClientDatagrams;  // replies sent on to their clients
  platform::Counter toClientBytes;
  std::array<platform::Counter, kLosses> lost;
  // Datagrams that the worker's listening socket dropped for want of buffer space, as
  // the system counts them; with socket activation, since the socket was opened.
  platform::Counter listenOverflow;

  void ended(SessionEnd why) noexcept { sessionsEnded[static_cast<std::size_t>(why)].add(); }
  void lose(Loss why, std::uint64_t n = 1) noexcept { lost[static_cast<std::size_t>(why)].add(n); }
  std::uint64_t sessionsOpen() const noexcept {
    std::uint64_t ended = 0;
    for (const platform::Counter& c : sessionsEnded) {
      ended += c.value();
    }
    const std::uint64_t opened = sessionsOpened.value();
    return opened > ended ? opened - ended : 0;  // read at slightly different moments
  }
};

}  // namespace relay
