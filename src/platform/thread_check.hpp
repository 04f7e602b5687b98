#pragma once

#include <cassert>
#include <thread>

namespace platform {

// Remembers the thread that owns something, and checks, in debug and sanitizer builds,
// that only that thread touches it. Costs nothing in a release build.
class ThreadCheck {
 public:
#if !defined(NDEBUG) || defined(RELAY_THREAD_CHECKS)
  void bindToThisThread() noexcept { owner_ = std::this_thread::get_id(); }
  void check() const noexcept {
    if (owner_ != std::thread::id() && owner_ != std::this_thread::get_id()) {
      assert(!"used from a thread that does not own it");
      __builtin_trap();
    }
  }

 private:
  std::thread::id owner_;
#else
  void bindToThisThread() noexcept {}
  void check() const noexcept {}
#endif
};

}  // namespace platform
