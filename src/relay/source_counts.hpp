#pragma once

#include <mutex>
#include <unordered_map>

#include "platform/socket_address.hpp"

namespace relay {

// Sessions per source (an IPv4 address, an IPv6 /64) across every worker, for a limit
// of sessions per source. Taken only when a session opens or ends, never per datagram.
class SourceCounts {
 public:
  using Key = platform::AddressKey;

  // Counts one more session of key's source unless it has limit already.
  bool tryAdd(const Key& client, unsigned limit);
  void remove(const Key& client);
  unsigned count(const Key& client) const;

  // key's source: the IPv4 address, or the IPv6 address's first 64 bits.
  static Key sourceOf(const Key& client);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<Key, unsigned, platform::AddressKeyHash> counts_;  // guarded by mutex_
};

}  // namespace relay
