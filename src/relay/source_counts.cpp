/*
 * Counts sessions per source under one mutex; adding, removing and reading all reduce the client
 * to its source first, so they meet at the same entry.
 */
#include "relay/source_counts.hpp"

#include <algorithm>

namespace relay {

SourceCounts::Key SourceCounts::sourceOf(const Key& client) {
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // A mapped IPv4 address starts with 8 zero bytes, so keeping only 8 would make all IPv4 clients
  // one source.
  const bool ipv4 =
      std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), client.ip.begin());
  // One host is handed a whole /64 at a time.
  const std::size_t kept = ipv4 ? 16 : 8;
  Key source;
  std::copy_n(client.ip.begin(), kept, source.ip.begin());
  return source;
}

bool SourceCounts::tryAdd(const Key& client, unsigned limit) {
  std::lock_guard lock(mutex_);
  unsigned& n = counts_[sourceOf(client)];
  if (n >= limit) {
    return false;
  }
  ++n;
  return true;
}

void SourceCounts::remove(const Key& client) {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(sourceOf(client));
  // The entry goes with its last session, so departed sources take no memory.
  if (it != counts_.end() && --it->second == 0) {
    counts_.erase(it);
  }
}

unsigned SourceCounts::count(const Key& client) const {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(sourceOf(client));
  return it == counts_.end() ? 0 : it->second;
}

}  // namespace relay
