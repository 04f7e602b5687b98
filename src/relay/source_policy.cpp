#include "relay/source_policy.hpp"

#include <cstring>

#include "platform/logger.hpp"

namespace relay {

namespace {

using namespace std::chrono_literals;

// A datagram from the relay's port at an address the snapshot does not know makes it
// read the host's addresses again, at most this often.
constexpr auto kRereadAtMost = 1s;

bool same(const in6_addr& a, const in6_addr& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Addresses that are never the source of a datagram.
bool neverASource(const in6_addr& a) {
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    const std::uint8_t first = a.s6_addr[12];
    const bool limitedBroadcast = platform::mappedIpv4(a) == 0xffffffffU;
    // "This network", multicast, the limited broadcast.
    return first == 0 || (first >= 224 && first <= 239) || limitedBroadcast;
  }
  return IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_MULTICAST(&a);
}

bool isLoopback(const in6_addr& a) {
  return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
}

}  // namespace

SourcePolicy::SourcePolicy(const platform::SocketAddress& upstream, std::uint16_t relayPort)
    : upstreamIp_(upstream.ip6()), upstreamPort_(upstream.port()), relayPort_(relayPort) {
  refreshLocalAddresses();
}

void SourcePolicy::refreshLocalAddresses() {
  platform::Error err;
  platform::LocalAddresses fresh = reader_.read(err);
  readAt_ = platform::BootClock::now();
  if (err) {
    // The last list stays; own addresses are still known by the datagrams sent to them.
    platform::logError("Address list error: %v", err.text());
    return;
  }
  local_ = std::move(fresh);
}

bool SourcePolicy::isOwnAddress(const in6_addr& a, const platform::LocalAddress& sentTo) {
  if (isLoopback(a) || (sentTo.known && same(a, sentTo.ip)) || local_.isOwn(a)) {
    return true;
  }
  // An address added since the last read: only datagrams from the relay's own port get
  // here, which clients do not send from, so reading again costs next to nothing.
  if (platform::BootClock::now() - readAt_ >= kRereadAtMost) {
    refreshLocalAddresses();
    return local_.isOwn(a);
  }
  return false;
}

bool SourcePolicy::accepts(const platform::SocketAddress& source,
                           const platform::LocalAddress& sentTo) {
  const std::uint16_t port = source.port();
  const in6_addr ip = source.ip6();
  if (port == 0 || neverASource(ip) || local_.isBroadcast(ip)) {
    return false;
  }
  if (port == upstreamPort_ && same(ip, upstreamIp_)) {
    return false;
  }
  return port != relayPort_ || !isOwnAddress(ip, sentTo);
}

}  // namespace relay
