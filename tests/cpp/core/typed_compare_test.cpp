/*
 * Checks typed_compare.h. typed_cmp compares two cell strings under a ColumnType and returns an
 * optional strong_ordering. The parsers behind it (parse_bool, parse_int_value, parse_float_value,
 * parse_date_days, and parse_timestamp_millis built on days_from_civil) return nullopt on bad
 * input, including truncated UTF-8. typed_sort_order returns a permutation of indices that puts
 * parsed values first in typed order and unparsed ones after in byte order, with ties keeping
 * input order.
 */
#include "core/typed_compare.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using nyvalo::core::ColumnType;
using nyvalo::core::days_from_civil;
using nyvalo::core::parse_date_days;
using nyvalo::core::parse_timestamp_millis;
using nyvalo::core::typed_cmp;

constexpr auto kLess = std::strong_ordering::less;
constexpr auto kEqual = std::strong_ordering::equal;
constexpr auto kGreater = std::strong_ordering::greater;
// Milliseconds in one day: 24 × 60 × 60 × 1000.
constexpr int64_t kDay = 86'400'000;

struct CmpCase {
  ColumnType type;
  std::string a;
  std::string b;
  // Empty when typed_cmp refuses the pair.
  std::optional<std::strong_ordering> expected;
};

TEST(TypedCmp, ComparesByColumnType) {
  // Int trims white space, takes a leading +, and must fit int64. Float takes inf but refuses NaN,
  // turns 1e400 into infinity and 1e-400 into zero, and refuses hex. Bool puts true above false.
  // Date refuses a pair where either side does not parse, but Timestamp then compares raw bytes. A
  // leap second equals the next midnight. Text compares bytes, so "B" comes before "a".
  const CmpCase cases[] = {
      {ColumnType::Int, " 42 ", "42", kEqual},
      {ColumnType::Int, "+42", "42", kEqual},
      {ColumnType::Int, "-3", "2", kLess},
      {ColumnType::Int, "10", "9", kGreater},
      {ColumnType::Int, "4.2", "4", std::nullopt},
      {ColumnType::Int, "", "4", std::nullopt},
      {ColumnType::Int, "+", "4", std::nullopt},
      {ColumnType::Int, "4", "+-4", std::nullopt},
      {ColumnType::Int, "9223372036854775808", "1", std::nullopt},
      {ColumnType::Int, "-9223372036854775808", "-9223372036854775807", kLess},
      {ColumnType::Int, "9223372036854775807", "1", kGreater},
      {ColumnType::Float, "1e3", "1000", kEqual},
      {ColumnType::Float, "NaN", "1", std::nullopt},
      {ColumnType::Float, "1", "nan", std::nullopt},
      {ColumnType::Float, "inf", "1e308", kGreater},
      {ColumnType::Float, "-Infinity", "-1e308", kLess},
      {ColumnType::Float, "-0", "0", kEqual},
      {ColumnType::Float, ".5", "0.5", kEqual},
      {ColumnType::Float, "5.", "5", kEqual},
      {ColumnType::Float, "+2.5E-1", "0.25", kEqual},
      {ColumnType::Float, "1e400", "1e308", kGreater},
      {ColumnType::Float, "-1e400", "-1e308", kLess},
      {ColumnType::Float, "1e-400", "0", kEqual},
      {ColumnType::Float, ".", "0", std::nullopt},
      {ColumnType::Float, "1e", "0", std::nullopt},
      {ColumnType::Float, "0x10", "0", std::nullopt},
      {ColumnType::Float, "infinit", "0", std::nullopt},
      {ColumnType::Bool, "TRUE", "false", kGreater},
      {ColumnType::Bool, " yes ", "Y", kEqual},
      {ColumnType::Bool, "1", "t", kEqual},
      {ColumnType::Bool, "on", "off", std::nullopt},
      {ColumnType::Date, "2024/05/01", "2024-05-01", kEqual},
      {ColumnType::Date, "2024-05-01", "unknown", std::nullopt},
      {ColumnType::Timestamp, "2024-05-01", "unknown", kLess},  // byte-order fallback
      {ColumnType::Timestamp, "zzz", "2024-05-01", kGreater},
      {ColumnType::Timestamp, " 2024-05-01", "2024-05-01x", kLess},  // bytes, untrimmed
      {ColumnType::Timestamp, "2024-05-01T23:59:60", "2024-05-02T00:00:00", kEqual},
      {ColumnType::Timestamp, "2024-05-01T10:00", "2024-05-01 09:59:59.999Z", kGreater},
      {ColumnType::Text, "a", "b", kLess},
      {ColumnType::Text, "ab", "a", kGreater},
      {ColumnType::Text, "B", "a", kLess},
      {ColumnType::Json, "\xC3\xA9", "z", kGreater},  // bytes compare as unsigned
      {ColumnType::Uuid, "x", "x", kEqual},
      {ColumnType::Vector, "[1]", "[2]", kLess},
      {ColumnType::Int, "7\xC2", "7", std::nullopt},  // invalid UTF-8 never reads past the end
      {ColumnType::Float, "\xF0\x9F", "1", std::nullopt},
      {ColumnType::Bool, "\xC2", "1", std::nullopt},
  };
  for (const auto& c : cases) {
    // The failure message names the type and both inputs.
    EXPECT_EQ(typed_cmp(c.type, c.a, c.b), c.expected)
        << nyvalo::core::column_type_name(c.type) << " '" << c.a << "' vs '" << c.b << "'";
  }
}

TEST(TypedParsers, Bool) {
  // Accepted spellings are true/yes/y/1/t and false/no/n/0/f, in any case and trimmed. on and off
  // are refused.
  const std::pair<std::string, std::optional<bool>> cases[] = {
      {"TRUE", true}, {" yes ", true}, {"Y", true},    {"1", true},   {"t", true},
      {"False", false}, {"n", false},  {"NO", false},  {"0", false},  {"f", false},
      {"on", std::nullopt}, {"off", std::nullopt}, {"", std::nullopt}, {"2", std::nullopt},
      {"\xC3\x9F", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(nyvalo::core::parse_bool(text), expected) << text;
  }
}

TEST(TypedParsers, DaysFromCivil) {
  // Counts days from 1970-01-01 on the proleptic calendar, so year 0 and negative years work. Days
  // past a month's end roll over: 2023-02-31 lands on March 3, since February 2023 has 28 days and
  // 31 − 28 = 3.
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  EXPECT_EQ(days_from_civil(2024, 5, 1), 19844);
  EXPECT_EQ(days_from_civil(0, 3, 1), -719468);
  EXPECT_EQ(days_from_civil(-1, 1, 1), -719893);
  EXPECT_EQ(days_from_civil(2023, 2, 31), days_from_civil(2023, 3, 3));
}

TEST(TypedParsers, Date) {
  const int64_t may1 = days_from_civil(2024, 5, 1);
  // The date needs fixed-width fields joined by one separator, - or /, used twice. Fields may
  // carry a sign, and the result must be a real calendar day even though days_from_civil would
  // roll it over. Anything after the day is ignored.
  const std::pair<std::string, std::optional<int64_t>> cases[] = {
      {"2024-05-01", may1},
      {"2024/05/01", may1},
      {" 2024-05-01\n", may1},
      {"2024-05-01T10:00", may1},
      {"2024-05-01 and any words", may1},
      {"2024-05-01xyz", may1},
      {"2024-05/01", std::nullopt},  // mixed separators
      {"2024-5-1", std::nullopt},    // too short
      {"2024-02-30", std::nullopt},  // dates the calendar does not hold
      {"2023-02-31", std::nullopt},
      {"2023-02-29", std::nullopt},
      {"1900-02-29", std::nullopt},
      {"2000-02-29", days_from_civil(2000, 2, 29)},
      {"2024-02-29", days_from_civil(2024, 2, 29)},
      {"2023-04-31", std::nullopt},
      {"2023-12-31", days_from_civil(2023, 12, 31)},
      {"2024-13-01", std::nullopt},
      {"2024-00-10", std::nullopt},
      {"2024-01-00", std::nullopt},
      {"2024-01-32", std::nullopt},
      {"2024-+5-+1", days_from_civil(2024, 5, 1)},  // signed fields
      {"2024--5-01", std::nullopt},                 // negative month fails the range
      {"-001-03-01", days_from_civil(-1, 3, 1)},
      {"+999-03-01", days_from_civil(999, 3, 1)},
      {"20x4-05-01", std::nullopt},
      {"2024.05.01", std::nullopt},
      {"2024-0\xC3\xA9-01", std::nullopt},  // multi-byte character in a field
      {"2024-05-01\xC2", may1},              // invalid byte after the date: ignored
      {"\xC2" "2024-05-01", std::nullopt},    // invalid byte is not white space
      {"\xE3\x80\x80" "2024-05-01\xC2\xA0", may1},  // ideographic and no-break space trimmed
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_date_days(text), expected) << text;
}

TEST(TypedParsers, Timestamp) {
  const int64_t may1 = days_from_civil(2024, 5, 1) * kDay;
  // 10:30 is 10 × 3,600,000 + 30 × 60,000 = 37,800,000 ms after midnight.
  const int64_t t1030 = may1 + 10 * 3'600'000 + 30 * 60'000;
  // A date alone means midnight. A time needs an upper-case T or a space, then hour and minute;
  // seconds and a fraction are optional. Only the first three fraction digits count, so .05 is 50
  // ms and .123456 is 123 ms. A second value of 60 is allowed. An offset written right after the
  // minutes or seconds is refused.
  const std::pair<std::string, std::optional<int64_t>> cases[] = {
      {"2024-05-01", may1},
      {"2024-05-01Z", may1},
      {"2024-05-01T10:30", t1030},
      {"2024-05-01 10:30:00.000Z", t1030},
      {"2024-05-01T10:30ZZ", t1030},
      {"2024-05-01T10", std::nullopt},  // no minute
      {"2024-05-01T24:00", std::nullopt},
      {"2024-05-01T10:60", std::nullopt},
      {"2024-05-01T10:30:61", std::nullopt},
      {"2024-05-01T-1:30", std::nullopt},
      {"2024-05-01T10:30:00+02:00", std::nullopt},
      {"2024-05-01T10:30+05:00", std::nullopt},
      {"2024-05-01T10:30:00.123+02:00", t1030 + 123},  // offset beyond the kept bytes
      {"2024-05-01T10:30:15.123456", t1030 + 15'000 + 123},
      {"2024-05-01T10:30:00.5", t1030 + 500},
      {"2024-05-01T10:30:00.05", t1030 + 50},
      {"2024-05-01T10:30:00.", t1030},
      {"2024-05-01T10:30:00.-5", t1030 - 50},
      {"2024-05-01T10:30:00.1.9", t1030 + 100},  // further dot parts ignored
      {"2024-05-01T10:30:00:99", t1030},          // pieces after the third ignored
      {"2024-05-01T+10:+30", t1030},
      {"2024-05-01T23:59:60", may1 + kDay},
      {"2024-05-01t10:30", std::nullopt},
      {"2024-05-01T10:30z", std::nullopt},
      {"2024-05-01X10:30", std::nullopt},
      {"2024-05-01T", std::nullopt},
      {"2024-05-01T10:", std::nullopt},
      {"2024-05-01T10:30:", std::nullopt},
      {"2024-05-01T10:30:00.1\xC3\xA9", std::nullopt},  // cut inside a multi-byte character
      {"2024-05-01T10:30:00.\xC3\xA9", std::nullopt},
      {"1969-12-31T23:59:59.999", -1},
      {"unknown", std::nullopt},
      {"2024-05-01\xC2", std::nullopt},
      {"2024-05-01T10:3\xC2", std::nullopt},
      {"2024-05-01T10:30:0\xE2\x80", std::nullopt},
      {"  2024-05-01T10:30Z  ", t1030},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_timestamp_millis(text), expected) << text;
  }
}

TEST(TypedParsers, IntAndFloatValues) {
  // The full int64 range is read, one below its minimum is refused, and leading zeros are allowed.
  EXPECT_EQ(nyvalo::core::parse_int_value("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(nyvalo::core::parse_int_value("-9223372036854775809"), std::nullopt);
  EXPECT_EQ(nyvalo::core::parse_int_value("00012"), 12);
  // NaN and infinity read with either sign, negative zero keeps its sign, and subnormals come back
  // exactly.
  EXPECT_TRUE(std::isnan(*nyvalo::core::parse_float_value("-nan")));
  EXPECT_EQ(nyvalo::core::parse_float_value("+INF"), INFINITY);
  EXPECT_EQ(nyvalo::core::parse_float_value("-0.0e0"), 0.0);
  EXPECT_TRUE(std::signbit(*nyvalo::core::parse_float_value("-0.0e0")));
  EXPECT_EQ(nyvalo::core::parse_float_value("0.1"), 0.1);
  EXPECT_EQ(nyvalo::core::parse_float_value("1e-310"), 1e-310);
  EXPECT_EQ(nyvalo::core::parse_float_value(" 1 2 "), std::nullopt);
}

TEST(TypedSortOrder, MixedTimestampsSortSafelyAndStably) {
  // Parsable and unparsable timestamps mixed: typed_cmp is not a consistent order over these,
  // the precomputed keys are.
  std::vector<std::string> storage;
  // Five kinds of value in rotation: parsed dates with many repeats, words, a fixed date,
  // number-prefixed text, and a timestamp with an offset that does not parse.
  for (int i = 0; i < 400; ++i) {
    switch (i % 5) {
      case 0: storage.push_back("2024-05-" + std::to_string(10 + i % 19) + "T10:00"); break;
      case 1: storage.push_back("unknown" + std::to_string(i % 7)); break;
      case 2: storage.push_back("2023-01-01"); break;
      case 3: storage.push_back(std::to_string(i) + "-x"); break;
      default: storage.push_back("2024-05-01T10:30:00+02:00"); break;  // does not parse
    }
  }
  // The views point into storage, which must outlive the sort.
  std::vector<std::string_view> values(storage.begin(), storage.end());
  for (bool descending : {false, true}) {
    const std::vector<size_t> order =
        nyvalo::core::typed_sort_order(ColumnType::Timestamp, values, descending);
    ASSERT_EQ(order.size(), values.size());
    std::vector<bool> seen(values.size(), false);
    bool in_unparsed = false;
    // Each index must appear once, every parsed value must come before every unparsed one, and
    // each part must be in order for the direction.
    for (size_t k = 0; k < order.size(); ++k) {
      ASSERT_FALSE(seen[order[k]]);
      seen[order[k]] = true;
      const auto millis = parse_timestamp_millis(values[order[k]]);
      if (!millis) in_unparsed = true;
      EXPECT_FALSE(in_unparsed && millis) << "parsed value after an unparsed one";
      if (k == 0) continue;
      const std::string_view prev = values[order[k - 1]];
      const std::string_view cur = values[order[k]];
      const auto prev_millis = parse_timestamp_millis(prev);
      if (prev_millis && millis) {
        EXPECT_TRUE(descending ? *prev_millis >= *millis : *prev_millis <= *millis);
        if (*prev_millis == *millis) {
          // Ties keep input order in both directions.
          EXPECT_LT(order[k - 1], order[k]);  // stable
        }
      } else if (!prev_millis && !millis) {
        EXPECT_TRUE(descending ? prev >= cur : prev <= cur);
      }
    }
  }
}

TEST(TypedSortOrder, NumbersBeforeUnparsableInBothDirections) {
  const std::vector<std::string_view> values = {"10", "x", "-0", "2.5", "nan", "0", "1e3"};
  // Ascending: -0 (2) and 0 (5) are equal and keep input order, then 2.5, 10 and 1e3. NaN (4)
  // sorts with the unparsed values, and "nan" comes before "x" (1) by bytes. Descending reverses
  // both parts (x before nan) but still keeps -0 before 0.
  EXPECT_EQ(nyvalo::core::typed_sort_order(ColumnType::Float, values, false),
            (std::vector<size_t>{2, 5, 3, 0, 6, 4, 1}));
  EXPECT_EQ(nyvalo::core::typed_sort_order(ColumnType::Float, values, true),
            (std::vector<size_t>{6, 0, 3, 2, 5, 1, 4}));
  const std::vector<std::string_view> words = {"b", "B", "a", "b"};
  // Byte order puts "B" (1) first. The two "b" entries (0, 3) keep input order in both directions.
  EXPECT_EQ(nyvalo::core::typed_sort_order(ColumnType::Text, words, false),
            (std::vector<size_t>{1, 2, 0, 3}));
  EXPECT_EQ(nyvalo::core::typed_sort_order(ColumnType::Text, words, true),
            (std::vector<size_t>{0, 3, 2, 1}));
}

}  // namespace
