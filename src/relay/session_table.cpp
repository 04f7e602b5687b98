#include "relay/session_table.hpp"

#include <mutex>
#include <shared_mutex>

namespace relay {

std::shared_ptr<session> SessionTable::findSession(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto it = sessions_.find(key);
  return it == sessions_.end() ? nullptr : it->second;
}

void SessionTable::touchSession(session& sess) {
  std::unique_lock lock(mu_);
  sess.lastActive = clock_();
}

void SessionTable::insertSession(std::string key, std::shared_ptr<session> sess) {
  std::unique_lock lock(mu_);
  sessions_.insert_or_assign(std::move(key), std::move(sess));
}

void SessionTable::removeSession(std::string_view key, const std::shared_ptr<session>& sess) {
  std::unique_lock lock(mu_);
  sess->serverConn.close();
  auto it = sessions_.find(key);
  if (it != sessions_.end() && it->second == sess) {
    sessions_.erase(it);
  }
}

std::size_t SessionTable::removeIdleSessions(platform::TimePoint now) {
  std::unique_lock lock(mu_);
  std::size_t removed = 0;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (now - it->second->lastActive > timeout_) {
      it->second->serverConn.close();
      it = sessions_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

std::size_t SessionTable::size() const {
  std::shared_lock lock(mu_);
  return sessions_.size();
}

}  // namespace relay
