// Parsers and formatters of typed metadata values.
#include "storage/columnar/value_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace nyvalo::storage::columnar::metadata_codec {
namespace {

// parse_int trims surrounding spaces and takes one leading sign. It accepts exactly the int64
// range: INT64_MIN parses and one past INT64_MAX fails. A decimal point, a bare sign, two signs or
// an inner space give no value.
TEST(ValueCodec, IntAndFloat) {
  EXPECT_EQ(parse_int(" 42 "), 42);
  EXPECT_EQ(parse_int("+7"), 7);
  EXPECT_EQ(parse_int("-9223372036854775808"), INT64_MIN);
  for (const char* bad : {"4.2", "", "-", "+", "9223372036854775808", "+-1", "1 2"}) {
    EXPECT_FALSE(parse_int(bad)) << bad;
  }
  // parse_float accepts a leading or trailing dot, exponents, and the words Infinity and NaN.
  // Overflow such as 1e400 gives infinity rather than a failure. Hex, a comma decimal, a lone dot,
  // and an exponent with no mantissa or no digits are rejected.
  EXPECT_EQ(parse_float("1e3"), 1000.0);
  EXPECT_EQ(parse_float(" .5 "), 0.5);
  EXPECT_EQ(parse_float("5."), 5.0);
  EXPECT_TRUE(std::isinf(*parse_float("1e400")));
  EXPECT_TRUE(std::isinf(*parse_float("-Infinity")));
  EXPECT_TRUE(std::isnan(*parse_float("NaN")));
  for (const char* bad : {"", ".", "e5", "1e", "0x10", "1,5", "abc"}) EXPECT_FALSE(parse_float(bad)) << bad;
  // parse_float32 rounds to float, so "0.1" equals 0.1f. 1e39 lies above float's largest finite
  // value and becomes infinity.
  EXPECT_EQ(parse_float32("0.1"), 0.1f);
  EXPECT_EQ(parse_float32("+2"), 2.0f);
  EXPECT_TRUE(std::isinf(*parse_float32("1e39")));
}

TEST(ValueCodec, BoolAndDate) {
  // Bool words are matched without regard to case or surrounding spaces; "on" and the empty text
  // give no value.
  for (const char* yes : {"Yes", "y", "1", " TRUE "}) EXPECT_EQ(parse_bool(yes), true) << yes;
  for (const char* no : {"no", "F", "0"}) EXPECT_EQ(parse_bool(no), false) << no;
  EXPECT_FALSE(parse_bool("on"));
  EXPECT_FALSE(parse_bool(""));

  // Dates become days since 1970-01-01, so 2024-01-15 is day 19737. A slash separator and a
  // trailing time part are accepted and the time is dropped. Month and day need two digits, and
  // the day must exist in its month.
  EXPECT_EQ(parse_date_days("2024-01-15"), 19737);
  EXPECT_EQ(parse_date_days("2024/01/15"), 19737);
  EXPECT_EQ(parse_date_days("2024-01-15T08:00"), 19737);
  EXPECT_FALSE(parse_date_days("2024-02-30"));  // not in the calendar
  EXPECT_FALSE(parse_date_days("2024-1-15"));
  EXPECT_FALSE(parse_date_days("2024-13-01"));
}

// Each case pairs a text with its milliseconds since 1970-01-01, or nullopt when the text has no
// value. Fractions are cut to milliseconds (.123456 gives 123, .05 gives 50), and an empty
// fraction counts as 0. A second fraction dot or a fourth colon field is ignored, and trailing Z
// letters and spaces are dropped. An hour without minutes, an offset such as +02:00, a bad
// separator and other trailing text all give no value.
TEST(ValueCodec, TimestampsReadAsEveryLayerReadsThem) {
  struct Case {
    const char* text;
    std::optional<int64_t> millis;
  };
  // One day in milliseconds: 24 * 60 * 60 * 1000.
  const int64_t day = 86400000;
  const Case cases[] = {
      {"1970-01-02", day},
      {"1970-01-01T00:00:01.5Z", 1500},
      {"1970-01-01 00:01", 60000},
      {"1970x01y02", std::nullopt},
      {"1970-13-01", std::nullopt},
      {"1970-01-45", std::nullopt},
      {"1970-02-29", std::nullopt},
      {"1970-01-01T25:00", std::nullopt},
      {"1970-01-01T00:00:00.123456", 123},
      {"1970-01-01T00:00:00.05", 50},
      {"1970-01-01T00:00:00.", 0},
      {"1970-01-01T00:00:00.1.9", 100},
      {"1970-01-01T-1:00", std::nullopt},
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
  // The whole optional is compared, so an unexpected value fails just as a wrong number does.
  for (const Case& c : cases) EXPECT_EQ(parse_timestamp_millis(c.text), c.millis) << c.text;
}

TEST(ValueCodec, VectorValues) {
  // parse_vector_value appends what it reads to out, so each call gets a fresh vector.
  auto read = [](std::string_view s) {
    std::vector<float> out;
    parse_vector_value(s, out);
    return out;
  };
  // Surrounding brackets and spaces are optional. Comma reading skips a piece that does not read
  // as a number, so "x" is dropped and "[1,2" keeps only 2, because "[1" is not a number.
  EXPECT_EQ(read(" [0.5, 1] "), (std::vector<float>{0.5f, 1.0f}));
  EXPECT_EQ(read("0.5, x, 2"), (std::vector<float>{0.5f, 2.0f}));
  EXPECT_EQ(read("[1,2"), (std::vector<float>{2.0f}));
  EXPECT_TRUE(read("none").empty());
  EXPECT_TRUE(read("[]").empty());
  EXPECT_EQ(read("[\"1\", 2, 3]"), (std::vector<float>{2.0f}));  // not all numbers: read by commas
}

// Whole values print without a decimal point below 1e16 and in exponent form from 1e16 up. Small
// values such as 0.00001 stay plain while -1.5e-7 uses an exponent. 9007199254740993 cannot be
// held by a double, so the literal is already 9007199254740992 before formatting.
TEST(ValueCodec, Formatting) {
  EXPECT_EQ(format_float(3.0), "3");
  EXPECT_EQ(format_float(1e6), "1000000");
  EXPECT_EQ(format_float(1e23), "1e23");
  EXPECT_EQ(format_float(-1.5e-7), "-1.5e-7");
  EXPECT_EQ(format_float(0.00001), "0.00001");
  EXPECT_EQ(format_float(9007199254740993.0), "9007199254740992");
  EXPECT_EQ(format_float(1e16), "1e16");
  EXPECT_EQ(format_date_days(19737), "2024-01-15");
  // Negative day counts reach year zero: 719528 days before 1970-01-01 is 0000-01-01.
  EXPECT_EQ(format_date_days(-719528), "0000-01-01");
  // Timestamps print with a T and no zone, and milliseconds appear only when they are non-zero. So
  // -1 prints the last millisecond of the previous day.
  EXPECT_EQ(format_timestamp_millis(86400000), "1970-01-02T00:00:00");
  EXPECT_EQ(format_timestamp_millis(-1), "1969-12-31T23:59:59.999");
  // A value no date text reads back to keeps its number.
  EXPECT_EQ(format_date_days(INT32_MAX), "2147483647");
  EXPECT_EQ(format_float(0.1), "0.1");
  EXPECT_EQ(format_float(-0.0), "-0");
  EXPECT_EQ(format_float(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(format_float(std::nan("")), "NaN");
  std::string text;
  // Vector items always show a fractional part ("2.0"), large ones use exponent form, and infinity
  // is written as null.
  append_vector_value(text, std::vector<float>{0.5f, 2.0f, 1e20f, std::numeric_limits<float>::infinity()});
  EXPECT_EQ(text, "[0.5,2.0,1e20,null]");
}

// One text per declared value: what ingest stores in memory is what a read of the stored column
// prints, and it reads back to itself; a value that does not read as the type has none.
TEST(ValueCodec, CanonicalValues) {
  using core::ColumnType;
  // Each case is the declared type, the raw text, and its canonical text or nullopt when it has
  // none.
  struct Case {
    ColumnType type;
    const char* written;
    std::optional<std::string> canonical;
  };
  // Ints lose leading zeros and signs, and floats reach one text however they were spelled ("1E3"
  // and "100000000000000000000000"). Text and Json keep their bytes, spaces included. Bare numbers
  // are not read as dates or timestamps, and a Uuid value that is not valid UTF-8 has no canonical
  // text.
  const Case cases[] = {
      {ColumnType::Int, "007", "7"},
      {ColumnType::Int, " +42 ", "42"},
      {ColumnType::Int, "-9223372036854775808", "-9223372036854775808"},
      {ColumnType::Int, "4.2", std::nullopt},
      {ColumnType::Int, "9223372036854775808", std::nullopt},
      {ColumnType::Int, "", std::nullopt},
      {ColumnType::Float, "2.50", "2.5"},
      {ColumnType::Float, "1e23", "1e23"},
      {ColumnType::Float, "100000000000000000000000", "1e23"},
      {ColumnType::Float, "1E3", "1000"},
      {ColumnType::Float, "-0.0", "-0"},
      {ColumnType::Float, "nan", "NaN"},
      {ColumnType::Float, "-Infinity", "-inf"},
      {ColumnType::Float, "1e400", "inf"},
      {ColumnType::Float, "0x10", std::nullopt},
      {ColumnType::Float, "two", std::nullopt},
      {ColumnType::Bool, "yes", "true"},
      {ColumnType::Bool, " F ", "false"},
      {ColumnType::Bool, "1", "true"},
      {ColumnType::Bool, "on", std::nullopt},
      {ColumnType::Date, "2024-01-15", "2024-01-15"},
      {ColumnType::Date, "2024/01/15", "2024-01-15"},
      {ColumnType::Date, "2024-01-15T08:00", "2024-01-15"},
      {ColumnType::Date, "2024-02-30", std::nullopt},  // dates the calendar does not hold
      {ColumnType::Date, "2023-02-29", std::nullopt},
      {ColumnType::Date, "1900-02-29", std::nullopt},
      {ColumnType::Date, "2000-02-29", "2000-02-29"},
      {ColumnType::Date, "2024/02/29", "2024-02-29"},
      {ColumnType::Date, "-001-06-01", "-001-06-01"},
      {ColumnType::Date, "9999-12-32", std::nullopt},
      {ColumnType::Date, "2024-13-01", std::nullopt},
      {ColumnType::Date, "19737", std::nullopt},
      {ColumnType::Timestamp, "2024-01-15", "2024-01-15T00:00:00"},
      {ColumnType::Timestamp, "2024-01-15 08:30:00.5Z", "2024-01-15T08:30:00.500"},
      {ColumnType::Timestamp, "2024-01-15T08:30", "2024-01-15T08:30:00"},
      {ColumnType::Timestamp, "2024-01-15T25:00", std::nullopt},
      {ColumnType::Timestamp, "2023-02-29T10:00", std::nullopt},
      {ColumnType::Timestamp, "2024-02-29 23:59:59.999", "2024-02-29T23:59:59.999"},
      {ColumnType::Timestamp, "1970-01-01T10:30:00+02:00", std::nullopt},
      {ColumnType::Timestamp, "1700000000000", std::nullopt},
      {ColumnType::Vector, "0.5, 2", "[0.5,2.0]"},
      {ColumnType::Vector, "[1e20]", "[1e20]"},
      {ColumnType::Vector, "none", std::nullopt},
      {ColumnType::Vector, "[]", std::nullopt},
      {ColumnType::Text, " as written ", " as written "},
      {ColumnType::Json, "{\"a\": 1}", "{\"a\": 1}"},
      {ColumnType::Uuid, "\xff", std::nullopt},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE tags every failure in this pass with the type name and the input text.
    SCOPED_TRACE(std::string(core::column_type_name(c.type)) + " " + c.written);
    const std::optional<std::string> canonical = canonical_value(c.type, c.written);
    EXPECT_EQ(canonical, c.canonical);
    // has_canonical_value must agree with canonical_value on every case.
    EXPECT_EQ(has_canonical_value(c.type, c.written), canonical.has_value());
    if (canonical) {
      // Canonical text is a fixed point: "2024/01/15" gives "2024-01-15", which gives itself
      // again.
      EXPECT_EQ(canonical_value(c.type, *canonical), canonical);
    }
  }
}

}  // namespace
}  // namespace nyvalo::storage::columnar::metadata_codec
