#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/clock.hpp"

namespace relay {

// Size of every receive buffer: larger than any UDP payload, so datagrams arrive whole.
inline constexpr std::size_t BufferSize = 65535;
inline constexpr std::uint16_t RelayPort = 1000;
inline constexpr std::uint16_t UpstreamPort = 1000;

// The settings fixed when the program is built; main() fills them from its build-time
// constants, tests from their own, both by name (designated initializers).
struct Settings {
  std::string upstreamHost;
  platform::Duration Timeout;       // client silence that ends a session; upstream silence too
  platform::Duration CleanupIntvl;  // period of the idle sweep
  // With the kernel's fast path: how often each direction that the kernel carries goes
  // up through the host's netfilter again, so that a rule added meanwhile applies.
  platform::Duration recheckInterval = std::chrono::seconds(1);
  // Most sessions of one source (an IPv4 address, an IPv6 /64) at a time; 0: no limit.
  unsigned MaxSessionsPerSource = 0;
  // Relay threads, each with its own listening socket and sessions; 0: one per core.
  unsigned Threads = 0;
  // Whether the data path uses io_uring where the system allows it; epoll otherwise.
  bool useIoUring = true;
  // Sockets the service manager's store holds (FileDescriptorStoreMax= of the unit).
  std::size_t sessionStoreCapacity = 0;
  // Where the Prometheus metrics endpoint listens ("127.0.0.1:9100"); empty: nowhere.
  std::string metricsAddress{};
  // Descriptors at the top of the open-file limit that sessions leave to the rest of
  // the process (the metrics endpoint's connections): a session whose socket would take
  // one of them is refused as at the limit. Start-up sets it; 0: sessions may take all.
  unsigned descriptorReserve = 0;
};

}  // namespace relay
