#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/clock.hpp"
#include "platform/socket_address.hpp"
#include "platform/thread_check.hpp"
#include "relay/counters.hpp"
#include "relay/kernel_path.hpp"
#include "relay/session.hpp"
#include "relay/session_store.hpp"
#include "relay/source_counts.hpp"

namespace relay {

// The sessions of one worker by key (the client's address in binary), used by the
// worker's thread alone: lookups, touches and removals never wait for another thread.
// A removed session leaves the table and the store at once and is handed back to be
// retired by the loop, which stops watching its socket and then closes it: a session
// that can be found has an open socket, and a removed one gets no event; and the store,
// which may send any kept session's socket again, never sends a closed one.
class SessionTable {
 public:
  using Key = platform::AddressKey;

  // sources, if given, counts the sessions of each source across the workers; a session
  // is counted before it is opened (reserveSource) and no longer once it is removed.
  // store, if given, holds every session's socket while the session is in the table.
  // kernel, if given, carries established sessions' datagrams too: told of every session
  // that opens and ends, and asked when it last carried a session's client datagram.
  // counters: the worker's, where the table counts the sessions that open and end.
  SessionTable(WorkerCounters& counters, platform::Duration timeout,
               SourceCounts* sources = nullptr, SessionStore* store = nullptr,
               KernelPath* kernel = nullptr)
      : timeout_(timeout), sources_(sources), store_(store), kernel_(kernel), counters_(counters) {}

  KernelPath* kernel() const { return kernel_; }

  session* findSession(const Key& key) const;
  // Stores now as the session's lastActive.
  void touchSession(session& sess, platform::TimePoint now) { sess.lastActive = now; }
  void insertSession(const Key& key, std::unique_ptr<session> sess);
  // Inserts a session that an earlier run of the relay left in the store.
  void adoptSession(const Key& key, std::unique_ptr<session> sess);
  // Removes the entry under key if that entry is sess, which ended for the reason
  // given; the removed record, or null.
  std::unique_ptr<session> removeSession(const Key& key, const session& sess, SessionEnd why);
  // Removes every session idle for strictly more than the timeout at now, handing
  // each to removed.
  template <typename Removed>
  std::size_t removeIdleSessions(platform::TimePoint now, Removed&& removed);

  std::size_t size() const { return sessions_.size(); }
  // Counts a session of key's source about to open, unless its source has limit already.
  bool reserveSource(const Key& key, unsigned limit) {
    return sources_ == nullptr || sources_->tryAdd(key, limit);
  }
  // Gives back what reserveSource() counted for a session that did not open.
  void releaseSource(const Key& key) { countRemoval(key); }

  void bindToThisThread() { owner_.bindToThisThread(); }
  // Hands the sessions opened since they were last handed to the store, all at once,
  // once a message's worth has gathered or the first of them has waited kStoreDelay:
  // called at the end of every loop round. The time it wants to be called again by,
  // if sessions wait (TimePoint::max() if none).
  platform::TimePoint storeNewSessions(platform::TimePoint now);
  bool sessionsWaitToBeStored() const { return !toStore_.empty(); }
  // How long a new session may wait to be stored: while sessions open by the thousand,
  // a message carries hundreds of them instead of a few, and the store's lock and
  // system calls cost a session next to nothing. A restart within that time opens the
  // waiting sessions afresh.
  static constexpr platform::Duration kStoreDelay = std::chrono::milliseconds(5);

 private:
  void countRemoval(const Key& key) {
    if (sources_ != nullptr) {
      sources_->remove(key);
    }
  }
  void forgetStored(session& sess) {
    if (kernel_ != nullptr) {
      kernel_->sessionEnded(sess);  // its entries out before its socket closes
    }
    if (store_ != nullptr) {
      std::erase(toStore_, &sess);  // ended in the round that opened it
      store_->forget(sess);
    }
  }

  const platform::Duration timeout_;
  SourceCounts* const sources_;
  SessionStore* const store_;
  KernelPath* const kernel_;
  std::vector<session*> toStore_;  // opened in this round, for storeNewSessions
  std::unordered_map<Key, std::unique_ptr<session>, platform::AddressKeyHash> sessions_;
  platform::ThreadCheck owner_;
  WorkerCounters& counters_;
};

template <typename Removed>
std::size_t SessionTable::removeIdleSessions(platform::TimePoint now, Removed&& removed) {
  owner_.check();
  std::size_t count = 0;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    session& sess = *it->second;
    if (kernel_ != nullptr) {
      // The client's datagrams that the kernel carried count as the relay's own.
      if (now - sess.lastActive > timeout_) {
        sess.lastActive = std::max(sess.lastActive, kernel_->lastFromClient(sess));
      }
    }
    if (now - sess.lastActive > timeout_) {
      forgetStored(*it->second);
      countRemoval(it->first);
      removed(std::move(it->second));
      it = sessions_.erase(it);
      counters_.ended(SessionEnd::clientSilence);
      ++count;
    } else {
      if (kernel_ != nullptr) {
        kernel_->swept(sess);
      }
      ++it;
    }
  }
  return count;
}

}  // namespace relay
