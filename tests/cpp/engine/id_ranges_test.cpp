/*
 * Tests IdRanges, which keeps held ids as a map from the first to the last id of each range.
 * Inserting sorted ids or a run merges touching or overlapping ranges into one, and a run of
 * length 0 adds nothing. first_held gives the earliest listed id that falls in a range, or
 * nullopt.
 */
#include "engine/id_ranges.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <vector>

namespace nyvalo::engine {
namespace {

constexpr uint64_t kLast = std::numeric_limits<uint64_t>::max();

// Runs and single ids merge into disjoint, non-adjacent ranges; lookups find the first held id.
TEST(IdRanges, RunsMergeAndLookupsFindTheFirstHeldId) {
  IdRanges ranges;
  EXPECT_EQ(ranges.first_held(std::vector<uint64_t>{0, 1}), std::nullopt);
  ranges.insert(std::vector<uint64_t>{1, 2, 3, 7, 9, 10});
  EXPECT_EQ(ranges.ranges, (std::map<uint64_t, uint64_t>{{1, 3}, {7, 7}, {9, 10}}));
  // The run is start 4 and count 3, so it covers 4..6. Those ids touch both 3 and 7, which joins
  // three entries into 1..7.
  ranges.insert_run(4, 3);  // 4..6 joins 1..3 and 7
  EXPECT_EQ(ranges.ranges, (std::map<uint64_t, uint64_t>{{1, 7}, {9, 10}}));
  ranges.insert_run(0, 20);  // swallows everything
  EXPECT_EQ(ranges.ranges, (std::map<uint64_t, uint64_t>{{0, 19}}));
  ranges.insert_run(kLast - 1, 1);
  ranges.insert_run(25, 0);  // nothing
  EXPECT_EQ(ranges.ranges, (std::map<uint64_t, uint64_t>{{0, 19}, {kLast - 1, kLast - 1}}));

  EXPECT_EQ(ranges.first_held(std::vector<uint64_t>{20, 21, 25}), std::nullopt);
  // 20 and 30 fall in no range, so the answer is the id just below kLast.
  EXPECT_EQ(ranges.first_held(std::vector<uint64_t>{20, 30, kLast - 1}), kLast - 1);
  EXPECT_EQ(ranges.first_held(std::vector<uint64_t>{5, 19}), 5u);
}

}  // namespace
}  // namespace nyvalo::engine
