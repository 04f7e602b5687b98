#pragma once

// The relay's side of a direction's gate (fast_path_layout.h): the words it writes and
// how it reads the marks that the program gives. Pure functions of the words, so that
// what reads and writes the shared slots and the tests' model of the kernel apply the
// same rules.

#include <cstdint>
#include <optional>

#include "fastpath/fast_path_layout.h"

namespace fastpath {

inline constexpr std::uint32_t kEpochOne = 1u << FP_EPOCH_SHIFT;

// The word to open a direction whose gate is gate once count of its datagrams went up
// (modulo the count's bits, as the program counts and marks them), in gate's epoch:
// only the relay changes the epoch, so the one read is the one in force.
constexpr std::uint32_t openWhen(std::uint32_t gate, std::uint32_t count) {
  return (count & FP_COUNT_MASK) << FP_COUNT_SHIFT | (gate & FP_EPOCH_MASK) | FP_ARMED;
}

// The epoch for a gate started afresh from the relay's running number: not the one the
// gate had (where it was used before).
constexpr std::uint32_t freshEpoch(std::uint32_t number, std::uint32_t gate, bool used) {
  const std::uint32_t epoch = (number * kEpochOne) & FP_EPOCH_MASK;
  return used && epoch == (gate & FP_EPOCH_MASK) ? (epoch + kEpochOne) & FP_EPOCH_MASK : epoch;
}

// How many of the direction's datagrams the relay has taken, by the mark of one it
// took, where the mark is one of the direction as its gate now stands: the gate's
// epoch, and a count the gate has reached (a mark of the same epoch number but another
// session's, the client's session before in another slot, counts on from elsewhere).
constexpr std::optional<std::uint32_t> countTaken(std::uint32_t gate, std::uint32_t mark) {
  if ((mark & FP_MARK_TAG_MASK) != FP_MARK_TAG || FP_MARK_EPOCH(mark) != (gate & FP_EPOCH_MASK)) {
    return std::nullopt;
  }
  const std::uint32_t count = mark & FP_COUNT_MASK;
  const std::uint32_t behind = (FP_GATE_COUNT(gate) - count) & FP_COUNT_MASK;
  if (behind >= (FP_COUNT_MASK + 1) / 2) {
    return std::nullopt;  // ahead of what the gate has counted: not one of its datagrams
  }
  return count;
}

}  // namespace fastpath
