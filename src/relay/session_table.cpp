/*
 * Keeps a worker's sessions in step with the store and the kernel path, if given: an insert or a
 * removal tells them before the map changes. New sessions wait in toStore_ as raw pointers until
 * storeNewSessions() hands them over in one batch; adopted ones go to the store at once.
 */
#include "relay/session_table.hpp"

namespace relay {

session* SessionTable::findSession(const Key& key) const {
  owner_.check();
  auto it = sessions_.find(key);
  return it == sessions_.end() ? nullptr : it->second.get();
}

void SessionTable::insertSession(const Key& key, std::unique_ptr<session> sess) {
  owner_.check();
  if (store_ != nullptr) {
    toStore_.push_back(sess.get());
  }
  if (kernel_ != nullptr) {
    kernel_->sessionOpened(*sess, false);
  }
  sessions_.insert_or_assign(key, std::move(sess));
  counters_.sessionsOpened.add();
}

void SessionTable::adoptSession(const Key& key, std::unique_ptr<session> sess) {
  owner_.check();
  if (store_ != nullptr) {
    store_->adopt(*sess);
  }
  if (kernel_ != nullptr) {
    kernel_->sessionOpened(*sess, true);
  }
  sessions_.insert_or_assign(key, std::move(sess));
  counters_.sessionsOpened.add();
  counters_.sessionsRestored.add();
}

std::unique_ptr<session> SessionTable::removeSession(const Key& key, const session& sess,
                                                     SessionEnd why) {
  owner_.check();
  auto it = sessions_.find(key);
  // The pointer is compared too: the key may by now lead to another session, which must stay.
  if (it == sessions_.end() || it->second.get() != &sess) {
    return nullptr;
  }
  std::unique_ptr<session> removed = std::move(it->second);
  forgetStored(*removed);
  sessions_.erase(it);
  countRemoval(key);
  counters_.ended(why);
  return removed;
}

platform::TimePoint SessionTable::storeNewSessions(platform::TimePoint now) {
  if (store_ == nullptr || toStore_.empty()) {
    return platform::TimePoint::max();
  }
  const platform::TimePoint due = toStore_.front()->openedAt + kStoreDelay;
  // With the front opened at 100 ms, due is 105: a call at 103 returns 105 unless a message is
  // full, one at 105 stores all.
  if (toStore_.size() < platform::DescriptorQueue::kMaxPerMessage && now < due) {
    return due;
  }
  store_->remember(toStore_);
  toStore_.clear();
  return platform::TimePoint::max();
}

}  // namespace relay
