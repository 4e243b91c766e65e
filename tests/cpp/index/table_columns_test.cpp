// A column's dictionary: codes handed out in first-seen order, one per distinct byte string (the
// empty value, embedded zero bytes and prefixes included), kept through the table's growth.
#include "index/table_columns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nyvalo::index {
namespace {

TEST(TextColumnTest, CodesAreFirstSeenAndOnePerDistinctValue) {
  const std::string zero_inside("a\0b", 3);
  const std::string zero_other("a\0c", 3);
  const struct {
    std::string value;
    uint32_t code;
  } cases[] = {
      {"a", 1}, {"ab", 2}, {"", 3}, {"a", 1}, {zero_inside, 4}, {zero_other, 5}, {"", 3}, {"A", 6}, {"ab", 2},
  };
  TextColumn column;
  for (const auto& c : cases) {
    EXPECT_EQ(column.intern(c.value), c.code) << c.value;
  }
  ASSERT_EQ(column.size(), 6u);
  for (const auto& c : cases) EXPECT_EQ(column.value(c.code), c.value);
}

TEST(TextColumnTest, KeepsEveryValueThroughGrowth) {
  TextColumn column;
  std::vector<std::string> values;
  for (int i = 0; i < 20000; ++i) values.push_back(std::to_string(i * 7919 % 100003) + (i % 3 == 0 ? "" : "x"));
  for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(column.intern(values[i]), i + 1);
  const TextColumn copy = column;
  for (size_t i = 0; i < values.size(); ++i) {
    const auto code = static_cast<uint32_t>(i + 1);
    EXPECT_EQ(column.value(code), values[i]);
    EXPECT_EQ(column.intern(values[i]), code);
    EXPECT_EQ(copy.value(code), values[i]);
  }
  EXPECT_EQ(column.size(), values.size());
}

}  // namespace
}  // namespace nyvalo::index
