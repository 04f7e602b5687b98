#include "relay/session_table.hpp"

#include <algorithm>

namespace relay {

session* SessionTable::findSession(const Key& key) const {
  owner_.check();
  auto it = sessions_.find(key);
  return it == sessions_.end() ? nullptr : it->second.get();
}

void SessionTable::insertSession(const Key& key, std::unique_ptr<session> sess) {
  owner_.check();
  sessions_.insert_or_assign(key, std::move(sess));
  countSource(key, +1);
}

std::unique_ptr<session> SessionTable::removeSession(const Key& key, const session& sess) {
  owner_.check();
  auto it = sessions_.find(key);
  if (it == sessions_.end() || it->second.get() != &sess) {
    return nullptr;
  }
  std::unique_ptr<session> removed = std::move(it->second);
  removed->serverConn.close();
  sessions_.erase(it);
  countSource(key, -1);
  return removed;
}

SessionTable::Key SessionTable::sourceOf(const Key& key) {
  Key source;
  const bool ipv4 = std::all_of(key.ip.begin(), key.ip.begin() + 10, [](auto b) { return b == 0; }) &&
                    key.ip[10] == 0xff && key.ip[11] == 0xff;
  // IPv4: the whole address; IPv6: its /64, as one host is handed a /64 at a time.
  const std::size_t kept = ipv4 ? 16 : 8;
  std::copy(key.ip.begin(), key.ip.begin() + static_cast<std::ptrdiff_t>(kept), source.ip.begin());
  return source;
}

void SessionTable::countSource(const Key& key, int delta) {
  if (!countSources_) {
    return;
  }
  const Key source = sourceOf(key);
  if (delta > 0) {
    ++perSource_[source];
  } else if (auto it = perSource_.find(source); it != perSource_.end() && --it->second == 0) {
    perSource_.erase(it);
  }
}

unsigned SessionTable::sessionsOfSource(const Key& key) const {
  auto it = perSource_.find(sourceOf(key));
  return it == perSource_.end() ? 0 : it->second;
}

}  // namespace relay
