#pragma once

#include "platform/clock.hpp"
#include "platform/datagram_batch.hpp"
#include "platform/local_addresses.hpp"
#include "platform/socket_address.hpp"

namespace relay {

// Which senders the relay takes as clients. Refused, before any session is made:
// - a source that can never send: port 0, an unspecified, multicast or broadcast
//   address (replies to it would go nowhere, or to a whole network);
// - the upstream server's own endpoint, and the relay's own addresses at its port:
//   a datagram from either is the relay's own traffic coming back, and taking it as a
//   client's would loop between relay and upstream for ever.
class SourcePolicy {
 public:
  SourcePolicy(const platform::SocketAddress& upstream, std::uint16_t relayPort);

  bool accepts(const platform::SocketAddress& source, const platform::LocalAddress& sentTo);
  // Reads the host's addresses afresh: at start-up and at every sweep. The reader
  // opens what it needs at start-up and keeps it, so that a refresh still works when
  // the sessions have taken every descriptor.
  void refreshLocalAddresses();

 private:
  bool isOwnAddress(const in6_addr& a, const platform::LocalAddress& sentTo);

  const in6_addr upstreamIp_;
  const std::uint16_t upstreamPort_;
  const std::uint16_t relayPort_;
  platform::LocalAddressReader reader_;
  platform::LocalAddresses local_;
  platform::TimePoint readAt_{};
};

}  // namespace relay
