// What a client datagram's mark tells the relay of its session's direction.

#include "fastpath/gate_words.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace {

using fastpath::countTaken;
using fastpath::kEpochOne;

constexpr std::uint32_t gateOf(std::uint32_t count, std::uint32_t epoch) {
  return count << FP_COUNT_SHIFT | epoch * kEpochOne;
}
constexpr std::uint32_t markOf(std::uint32_t count, std::uint32_t epoch) {
  return FP_MARK_OF(gateOf(count, epoch));
}

struct MarkCase {
  const char* name;
  std::uint32_t gate;
  std::uint32_t mark;
  std::optional<std::uint32_t> taken;
};

TEST(GateWords, AMarkCountsOnlyTheDatagramsItsDirectionPassedUp) {
  const MarkCase cases[] = {
      {"the last one passed up", gateOf(5, 7), markOf(5, 7), 5},
      {"an earlier one, later ones still on their way", gateOf(9, 7), markOf(3, 7), 3},
      {"no mark at all", gateOf(5, 7), 0, std::nullopt},
      {"someone else's mark", gateOf(5, 7), 0x12340005u, std::nullopt},
      {"another epoch", gateOf(5, 7), markOf(5, 8), std::nullopt},
      // The client's session before, in another slot, of the same epoch number: it
      // counted further than this direction has.
      {"ahead of the gate's count", gateOf(2, 7), markOf(40, 7), std::nullopt},
      {"behind across the count's wrap", gateOf(3, 7), markOf(0xfffe, 7), 0xfffe},
      {"the gate held once more than marked", gateOf(6, 7) | FP_OPEN, markOf(5, 7), 5},
  };
  for (const MarkCase& c : cases) {
    EXPECT_EQ(countTaken(c.gate, c.mark), c.taken) << c.name;
  }
}

TEST(GateWords, AFreshEpochIsNeverTheOneTheGateHad) {
  for (std::uint32_t number = 0; number < 600; ++number) {
    const std::uint32_t gate = gateOf(3, number % 256) | FP_OPEN;
    const std::uint32_t epoch = fastpath::freshEpoch(number, gate, true);
    EXPECT_NE(epoch, gate & FP_EPOCH_MASK) << number;
    EXPECT_EQ(epoch & ~FP_EPOCH_MASK, 0u) << number;
  }
  EXPECT_EQ(fastpath::freshEpoch(1, gateOf(0, 1), false), kEpochOne);  // a slot's first use
}

}  // namespace
