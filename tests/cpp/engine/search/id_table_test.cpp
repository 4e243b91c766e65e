// The id table of the ranking steps: first value kept, growth past the size it was made for,
// ids that differ only in their low or only in their top bits, and the largest id.
#include "engine/search/id_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <unordered_map>
#include <vector>

namespace nyvalo::engine {
namespace {

TEST(IdTableTest, KeepsTheFirstValueOfEachIdAndGrowsPastItsSize) {
  std::vector<uint64_t> ids = {0, std::numeric_limits<uint64_t>::max(), 1, 7};
  for (uint64_t i = 1; i <= 200; ++i) ids.push_back(i << 32);        // equal low halves
  for (uint64_t i = 1; i <= 200; ++i) ids.push_back(i << 52);        // only the top bits differ
  for (uint64_t i = 1; i <= 200; ++i) ids.push_back(i * 1024);       // equal low bits
  for (uint64_t i = 0; i < 100; ++i) ids.push_back(ids[i * 3]);       // repeats
  IdTable<size_t> table(4);
  std::unordered_map<uint64_t, size_t> expected;
  for (size_t at = 0; at < ids.size(); ++at) {
    const auto [value, inserted] = table.try_emplace(ids[at], at);
    const bool fresh = expected.try_emplace(ids[at], at).second;
    ASSERT_EQ(inserted, fresh) << at;
    ASSERT_EQ(*value, expected.at(ids[at])) << at;
  }
  EXPECT_EQ(table.size(), expected.size());
  for (const auto& [id, at] : expected) {
    ASSERT_NE(table.find(id), nullptr) << id;
    EXPECT_EQ(*table.find(id), at);
  }
  EXPECT_FALSE(table.contains(2));
  EXPECT_FALSE(table.contains(uint64_t{201} << 32));

  IdSet set(0);
  EXPECT_TRUE(set.empty());
  EXPECT_TRUE(set.insert(5));
  EXPECT_FALSE(set.insert(5));
  EXPECT_TRUE(set.contains(5));
  EXPECT_EQ(set.size(), 1u);
}

}  // namespace
}  // namespace nyvalo::engine
