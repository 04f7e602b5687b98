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
// constants, tests from their own.
struct Settings {
  std::string upstreamHost;
  platform::Duration Timeout;       // client silence that ends a session; upstream silence too
  platform::Duration CleanupIntvl;  // period of the idle sweep
};

}  // namespace relay
