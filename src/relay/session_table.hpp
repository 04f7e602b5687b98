#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/clock.hpp"
#include "platform/rw_lock.hpp"
#include "relay/session.hpp"

namespace relay {

// The sessions by key (the client's address as text), guarded by one writer-preferring
// reader-writer lock that also guards every session's lastActive. Whoever removes a
// session closes its upstream socket, within the same hold of the write lock, so a
// session that can be found has an open socket.
class SessionTable {
 public:
  using Clock = platform::TimePoint (*)();

  explicit SessionTable(platform::Duration timeout, Clock clock = &platform::BootClock::now)
      : timeout_(timeout), clock_(clock) {}

  std::shared_ptr<session> findSession(std::string_view key) const;
  // Stores the current time, read under the lock, as the session's lastActive. A
  // session removed since it was found is simply not in the table any more.
  void touchSession(session& sess);
  void insertSession(std::string key, std::shared_ptr<session> sess);
  // Closes sess's socket and removes the entry under key if that entry is still sess:
  // a newer session of the same client stored there meanwhile stays.
  void removeSession(std::string_view key, const std::shared_ptr<session>& sess);
  // Closes and removes every session idle for strictly more than the timeout at now.
  std::size_t removeIdleSessions(platform::TimePoint now);

  std::size_t size() const;

 private:
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept {
      return std::hash<std::string_view>{}(key);
    }
  };

  const platform::Duration timeout_;
  const Clock clock_;
  mutable platform::WriterPreferringRwLock mu_;
  std::unordered_map<std::string, std::shared_ptr<session>, KeyHash, std::equal_to<>> sessions_;
};

}  // namespace relay
