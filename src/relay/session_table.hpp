#pragma once

#include <cstddef>
#include <memory>
#include <unordered_map>

#include "platform/clock.hpp"
#include "platform/socket_address.hpp"
#include "platform/thread_check.hpp"
#include "relay/session.hpp"

namespace relay {

// The sessions of one worker by key (the client's address in binary), used by the
// worker's thread alone: lookups, touches and removals never wait for another thread.
// Whoever removes a session closes its upstream socket as it removes it, so a session
// that can be found has an open socket; the removed record is handed back, to be
// destroyed once the loop's round no longer needs it.
class SessionTable {
 public:
  using Key = platform::AddressKey;

  // countSources: keep sessionsOfSource(), for a limit of sessions per source.
  explicit SessionTable(platform::Duration timeout, bool countSources = false)
      : timeout_(timeout), countSources_(countSources) {}

  session* findSession(const Key& key) const;
  // Stores now as the session's lastActive.
  void touchSession(session& sess, platform::TimePoint now) { sess.lastActive = now; }
  void insertSession(const Key& key, std::unique_ptr<session> sess);
  // Closes sess's socket and removes the entry under key if that entry is sess.
  std::unique_ptr<session> removeSession(const Key& key, const session& sess);
  // Closes and removes every session idle for strictly more than the timeout at now,
  // handing each to removed.
  template <typename Removed>
  std::size_t removeIdleSessions(platform::TimePoint now, Removed&& removed);

  std::size_t size() const { return sessions_.size(); }
  // Sessions whose client shares key's source: its IPv4 address, or its IPv6 /64.
  unsigned sessionsOfSource(const Key& key) const;

  void assertOwnedByThisThread() const { owner_.check(); }
  void bindToThisThread() { owner_.bindToThisThread(); }

 private:
  static Key sourceOf(const Key& key);
  void countSource(const Key& key, int delta);

  const platform::Duration timeout_;
  const bool countSources_;
  std::unordered_map<Key, std::unique_ptr<session>, platform::AddressKeyHash> sessions_;
  std::unordered_map<Key, unsigned, platform::AddressKeyHash> perSource_;
  platform::ThreadCheck owner_;
};

template <typename Removed>
std::size_t SessionTable::removeIdleSessions(platform::TimePoint now, Removed&& removed) {
  owner_.check();
  std::size_t count = 0;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (now - it->second->lastActive > timeout_) {
      it->second->serverConn.close();
      countSource(it->first, -1);
      removed(std::move(it->second));
      it = sessions_.erase(it);
      ++count;
    } else {
      ++it;
    }
  }
  return count;
}

}  // namespace relay
