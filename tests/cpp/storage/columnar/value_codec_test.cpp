// Parsers and formatters of typed metadata values.
#include "storage/columnar/value_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace nyvalo::storage::columnar::metadata_codec {
namespace {

TEST(ValueCodec, IntAndFloat) {
  EXPECT_EQ(parse_int(" 42 "), 42);
  EXPECT_EQ(parse_int("+7"), 7);
  EXPECT_EQ(parse_int("-9223372036854775808"), INT64_MIN);
  for (const char* bad : {"4.2", "", "-", "+", "9223372036854775808", "+-1", "1 2"}) {
    EXPECT_FALSE(parse_int(bad)) << bad;
  }
  EXPECT_EQ(parse_float("1e3"), 1000.0);
  EXPECT_EQ(parse_float(" .5 "), 0.5);
  EXPECT_EQ(parse_float("5."), 5.0);
  EXPECT_TRUE(std::isinf(*parse_float("1e400")));
  EXPECT_TRUE(std::isinf(*parse_float("-Infinity")));
  EXPECT_TRUE(std::isnan(*parse_float("NaN")));
  for (const char* bad : {"", ".", "e5", "1e", "0x10", "1,5", "abc"}) EXPECT_FALSE(parse_float(bad)) << bad;
  EXPECT_EQ(parse_float32("0.1"), 0.1f);
  EXPECT_EQ(parse_float32("+2"), 2.0f);
  EXPECT_TRUE(std::isinf(*parse_float32("1e39")));
}

TEST(ValueCodec, BoolAndDate) {
  for (const char* yes : {"Yes", "y", "1", " TRUE "}) EXPECT_EQ(parse_bool(yes), true) << yes;
  for (const char* no : {"no", "F", "0"}) EXPECT_EQ(parse_bool(no), false) << no;
  EXPECT_FALSE(parse_bool("on"));
  EXPECT_FALSE(parse_bool(""));

  EXPECT_EQ(parse_date_days("2024-01-15"), 19737);
  EXPECT_EQ(parse_date_days("2024/01/15"), 19737);
  EXPECT_EQ(parse_date_days("2024-01-15T08:00"), 19737);
  EXPECT_EQ(parse_date_days("2024-02-30"), parse_date_days("2024-03-01"));
  EXPECT_FALSE(parse_date_days("2024-1-15"));
  EXPECT_FALSE(parse_date_days("2024-13-01"));
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  EXPECT_EQ(days_from_civil(2023, 13, 1), days_from_civil(2024, 1, 1));
}

TEST(ValueCodec, TimestampReadsFixedPositions) {
  struct Case {
    const char* text;
    std::optional<int64_t> millis;
  };
  const int64_t day = 86400000;
  const Case cases[] = {
      {"1970-01-02", day},
      {"1970-01-01T00:00:01.5Z", 1500},
      {"1970-01-01 00:01", 60000},
      {"1970x01y02", day},
      {"1970-13-01", (31 + 28 + 31 + 30 + 31 + 30 + 31 + 31 + 30 + 31 + 30 + 31) * day},
      {"1970-01-45", 44 * day},
      {"1970-01-01T25:00", 25 * 3600000LL},
      {"1970-01-01T00:00:00.123456", 123},
      {"1970-01-01T00:00:00.05", 50},
      {"1970-01-01T00:00:00.", 0},
      {"1970-01-01T00:00:00.1.9", 100},
      {"1970-01-01T-1:00", -3600000},
      {"1970-01-01T00:00:00:99", 0},
      {" 1970-01-02ZZ ", day},
      {"1970-01-01T10", std::nullopt},
      {"1970-01-01T10:30:00+02:00", std::nullopt},
      {"1970-01-01X10:30", std::nullopt},
      {"1970-01-01T:30", std::nullopt},
      {"1970-01-01T 1:30", std::nullopt},
      {"1970-01-01T10:30:00.1x", std::nullopt},
      {"1970-01-01T10:30:00.\xC3\xA9", std::nullopt},
      {"1970-01", std::nullopt},
      {"ZZZ", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_timestamp_millis(c.text), c.millis) << c.text;
}

TEST(ValueCodec, VectorValues) {
  auto read = [](std::string_view s) {
    std::vector<float> out;
    parse_vector_value(s, out);
    return out;
  };
  EXPECT_EQ(read(" [0.5, 1] "), (std::vector<float>{0.5f, 1.0f}));
  EXPECT_EQ(read("0.5, x, 2"), (std::vector<float>{0.5f, 2.0f}));
  EXPECT_EQ(read("[1,2"), (std::vector<float>{2.0f}));
  EXPECT_TRUE(read("none").empty());
  EXPECT_TRUE(read("[]").empty());
  EXPECT_EQ(read("[\"1\", 2, 3]"), (std::vector<float>{2.0f}));  // not all numbers: read by commas
}

TEST(ValueCodec, Formatting) {
  EXPECT_EQ(format_float(3.0), "3");
  EXPECT_EQ(format_float(1e6), "1000000");
  EXPECT_EQ(format_float(0.1), "0.1");
  EXPECT_EQ(format_float(-0.0), "-0");
  EXPECT_EQ(format_float(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(format_float(std::nan("")), "NaN");
  std::string text;
  append_vector_value(text, std::vector<float>{0.5f, 2.0f, 1e20f, std::numeric_limits<float>::infinity()});
  EXPECT_EQ(text, "[0.5,2.0,1e20,null]");
}

}  // namespace
}  // namespace nyvalo::storage::columnar::metadata_codec
