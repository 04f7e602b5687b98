#pragma once

#include "platform/clock.hpp"

namespace platform {

// An entry's place in a DeadlineList; embed one in whatever has a deadline.
class DeadlineEntry {
 public:
  bool hasDeadline() const noexcept { return listed_; }
  TimePoint deadline() const noexcept { return deadline_; }

 private:
  friend class DeadlineList;
  DeadlineEntry* earlier_ = nullptr;
  DeadlineEntry* later_ = nullptr;
  TimePoint deadline_{};
  bool listed_ = false;
};

// Deadlines in a list ordered by expiry, entries of equal deadlines in the order they
// were set. A deadline later than every other one, as every "now + a fixed timeout"
// is, is set by moving the entry to the tail: O(1), no allocation. Pure logic: the
// caller reads the clock and arms its own timer for earliest().
class DeadlineList {
 public:
  DeadlineList() = default;
  DeadlineList(const DeadlineList&) = delete;
  DeadlineList& operator=(const DeadlineList&) = delete;

  void set(DeadlineEntry& e, TimePoint when) noexcept;
  void clear(DeadlineEntry& e) noexcept;
  bool empty() const noexcept { return earliest_ == nullptr; }
  // The entry that expires first, or null.
  DeadlineEntry* earliest() const noexcept { return earliest_; }
  // Takes the earliest entry off the list if its deadline is at or before now.
  DeadlineEntry* popExpired(TimePoint now) noexcept;

 private:
  DeadlineEntry* earliest_ = nullptr;
  DeadlineEntry* latest_ = nullptr;
};

}  // namespace platform
