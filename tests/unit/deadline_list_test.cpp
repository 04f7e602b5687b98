// The deadline list: expiry order for any order of setting, moves and clears.
#include "platform/deadline_list.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using platform::DeadlineEntry;
using platform::DeadlineList;
using platform::TimePoint;

// Drives a DeadlineList with entries that carry a one-letter name, so that an expiry order can be
// compared as a plain string. The parameterized test replays a script of sets and clears, then
// pops what has expired at 10 s. A separate test follows the head of the list through sets and
// clears until it is empty.
struct Named : DeadlineEntry {
  char name = '?';
};

struct Step {
  char entry;  // 'a'..'e'
  int when;    // seconds; -1 clears the entry's deadline
};

struct OrderCase {
  const char* name;
  std::vector<Step> steps;
  std::string expiredBy10s;  // entries in the order they expire, up to 10 s
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class DeadlineOrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(DeadlineOrderTest, ExpiresInDeadlineOrderThenInOrderOfSetting) {
  Named entries[5];
  for (int i = 0; i < 5; ++i) {
    entries[i].name = static_cast<char>('a' + i);
  }
  DeadlineList list;
  // A letter that comes again acts on the same entry: in MovedToHead b goes from 2 s to 0 s, ahead
  // of a at 1 s, which gives "ba" with b popped once.
  for (const Step& s : GetParam().steps) {
    Named& e = entries[s.entry - 'a'];
    if (s.when < 0) {
      list.clear(e);
    } else {
      list.set(e, TimePoint(std::chrono::seconds(s.when)));
    }
  }
  std::string expired;
  // A deadline equal to the given time counts as expired: in LaterThanNowStays c at 10 s is
  // popped, b at 11 s is not, and the null that follows ends the loop.
  while (DeadlineEntry* e = list.popExpired(TimePoint(10s))) {
    // The downcast holds because only Named entries were put in the list.
    expired += static_cast<Named*>(e)->name;
    EXPECT_FALSE(e->hasDeadline());
  }
  EXPECT_EQ(expired, GetParam().expiredBy10s);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, DeadlineOrderTest,
    ::testing::Values(
        OrderCase{"Ascending", {{'a', 1}, {'b', 2}, {'c', 3}}, "abc"},
        OrderCase{"Descending", {{'a', 3}, {'b', 2}, {'c', 1}}, "cba"},
        OrderCase{"Interleaved", {{'a', 5}, {'b', 1}, {'c', 3}, {'d', 2}, {'e', 4}}, "bdcea"},
        OrderCase{"EqualKeepSettingOrder", {{'c', 2}, {'a', 2}, {'b', 2}}, "cab"},
        OrderCase{"MovedToTail", {{'a', 1}, {'b', 2}, {'a', 3}}, "ba"},
        OrderCase{"MovedToHead", {{'a', 1}, {'b', 2}, {'b', 0}}, "ba"},
        OrderCase{"LaterThanNowStays", {{'a', 1}, {'b', 11}, {'c', 10}}, "ac"},
        OrderCase{"ClearedMiddle", {{'a', 1}, {'b', 2}, {'c', 3}, {'b', -1}}, "ac"},
        OrderCase{"ClearedOnlyOne", {{'a', 1}, {'a', -1}}, ""},
        OrderCase{"ClearedThenSetAgain", {{'a', 1}, {'b', 2}, {'a', -1}, {'a', 4}}, "ba"}),
    [](const auto& tested) { return std::string(tested.param.name); });

TEST(DeadlineListTest, EarliestFollowsTheHead) {
  Named a;
  Named b;
  DeadlineList list;
  EXPECT_TRUE(list.empty());
  list.set(a, TimePoint(5s));
  list.set(b, TimePoint(3s));
  EXPECT_EQ(list.earliest(), &b);
  list.clear(b);
  EXPECT_EQ(list.earliest(), &a);
  list.clear(a);
  list.clear(a);  // clearing twice is harmless
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.popExpired(TimePoint(100s)), nullptr);
}

}  // namespace
