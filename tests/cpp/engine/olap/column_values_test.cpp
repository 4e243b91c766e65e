// A column's readings: each value read once by the row path's own functions, extended as the
// column gains values (from a code that starts mid-word of the validity bits, and in blocks on
// the pool when many are new).
#include "engine/olap/column_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "engine/expr/value.h"

namespace nyvalo::engine::olap {
namespace {

// Value i (distinct for each i): a number, a word, NaN, a date-like text or a spaced number.
std::string value_of(size_t i) {
  switch (i % 7) {
    case 0: return "w" + std::to_string(i);
    case 1: return i < 7 ? "nan" : "inf" + std::to_string(i);
    case 2: return "2024-01-" + std::to_string(10 + i % 19) + "/" + std::to_string(i);
    case 3: return " " + std::to_string(i) + " ";
    default: return std::to_string(i) + ".5";
  }
}

TEST(ColumnValuesTest, ReadingsMatchTheRowReadingsAcrossExtensions) {
  index::TextColumn column;
  // Extended after 1, 1001 (mid-word) and 300001 values (blocks on the pool).
  for (const size_t size : {size_t{1}, size_t{1001}, size_t{300001}}) {
    while (column.size() < size) column.intern(value_of(column.size()));
    const Reading& number = number_reading(column);
    const Reading& ints = typed_reading(column, core::ColumnType::Int);
    ASSERT_EQ(number.values, size);
    bool every_int = true;
    for (uint32_t code = 1; code <= size; ++code) {
      const std::string_view text = column.value(code);
      const std::optional<double> expected = scalar::read_number(text);
      ASSERT_EQ(number.is_valid(code), expected.has_value()) << text;
      if (expected) {
        const double got = number.reals[code];
        ASSERT_TRUE(got == *expected || (std::isnan(got) && std::isnan(*expected))) << text;
      }
      const metadata_filter::TypedKey key = metadata_filter::typed_key(core::ColumnType::Int, text);
      ASSERT_EQ(ints.is_valid(code), key.ok) << text;
      if (key.ok) {
        ASSERT_EQ(ints.integers[code], key.integer) << text;
      }
      every_int = every_int && key.ok;
    }
    EXPECT_FALSE(number.is_valid(0));
    EXPECT_EQ(ints.all_valid, every_int);
  }
}

}  // namespace
}  // namespace nyvalo::engine::olap
