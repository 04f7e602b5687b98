#include "platform/deadline_list.hpp"

namespace platform {

void DeadlineList::clear(DeadlineEntry& e) noexcept {
  if (!e.listed_) {
    return;
  }
  (e.earlier_ ? e.earlier_->later_ : earliest_) = e.later_;
  (e.later_ ? e.later_->earlier_ : latest_) = e.earlier_;
  e.earlier_ = e.later_ = nullptr;
  e.listed_ = false;
}

void DeadlineList::set(DeadlineEntry& e, TimePoint when) noexcept {
  clear(e);
  e.deadline_ = when;
  e.listed_ = true;
  // Walk back from the tail; with a fixed timeout the new deadline is the latest and
  // the walk stops at once.
  DeadlineEntry* before = latest_;
  while (before != nullptr && before->deadline_ > when) {
    before = before->earlier_;
  }
  e.earlier_ = before;
  e.later_ = before ? before->later_ : earliest_;
  (before ? before->later_ : earliest_) = &e;
  (e.later_ ? e.later_->earlier_ : latest_) = &e;
}

DeadlineEntry* DeadlineList::popExpired(TimePoint now) noexcept {
  DeadlineEntry* e = earliest_;
  if (e == nullptr || e->deadline_ > now) {
    return nullptr;
  }
  clear(*e);
  return e;
}

}  // namespace platform
