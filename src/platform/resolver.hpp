#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/socket_address.hpp"

namespace platform {

// "host:port" split at its last colon; an empty host means every local address.
struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};
HostPort splitHostPort(std::string_view text, Error& err);

// Resolves a host name through the system's resolver, asking for every address
// family, and takes the first IPv4 address of the answer, else its first address.
// Errors read "lookup HOST: CAUSE", CAUSE being "no such host" for an unknown name and
// "getaddrinfo: " and the system's message where the lookup could not be made.
SocketAddress resolveUdp(const HostPort& endpoint, Error& err);

}  // namespace platform
