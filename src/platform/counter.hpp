#pragma once

#include <atomic>
#include <cstdint>

namespace platform {

// A count that one thread at a time adds to and any thread may read. Adding is a
// relaxed load and store, no locked instruction: on the writer's side it costs what a
// plain variable does, and a reader sees some recent value, never a torn one.
class Counter {
 public:
  void add(std::uint64_t n = 1) noexcept {
    value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  // For a count that the system keeps and the relay only copies.
  void set(std::uint64_t n) noexcept { value_.store(n, std::memory_order_relaxed); }
  std::uint64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

}  // namespace platform
