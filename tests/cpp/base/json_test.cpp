/*
 * Tests the JSON layer beneath the field tables: read_document runs a reading function over a
 * Cursor on the whole text and reports failures with a line and column, built from primitive
 * readers for numbers, strings, variants, maps, vectors, records and tuples. read_record takes a
 * list of named fields with a Presence each, bound to members by into, and accepts both object and
 * array forms. A Value tree is parsed with parse and written back with to_compact or to_pretty
 * using sorted keys. Number formatting, the streaming Writer's two layouts, string escaping and a
 * randomized damaged-input run are covered as well.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace nyvalo::base::json;
using nyvalo::Result;
using nyvalo::Status;

namespace {

// Returns the read's error message; when the text unexpectedly reads, the failed expectation is
// recorded and an empty string is returned.
template <class F>
std::string error_of(std::string_view text, F&& read) {
  auto r = read_document(text, read);
  EXPECT_FALSE(r.has_value()) << text;
  return r ? std::string() : r.error().message;
}

// A record with one field of each presence, used to exercise the record reader.
enum class Color { kRed, kGreen, kBlue };
// Listed in enumerator order, with capitalized names, so "red" is refused below.
constexpr std::string_view kColorNames[] = {"Red", "Green", "Blue"};

struct Sample {
  std::string name;
  Color color = Color::kRed;
  std::optional<uint32_t> dim;
  std::vector<uint64_t> ids;
};

// Entry order sets the array form's element order (four elements). into binds a member to the
// reader that fills it, and the Presence decides what a missing key means.
Status read_sample(Cursor& c, Sample& s) {
  return read_record(c, "Sample",
                     {
                         {"name", Presence::kRequired, into(s.name, read_string)},
                         {"color", Presence::kRequired,
                          into(s.color, enum_of<Color>("Color", kColorNames))},
                         {"dim", Presence::kOptional, into(s.dim, optional_of(read_u32))},
                         {"ids", Presence::kDefaulted, into(s.ids, vector_of(read_u64))},
                     });
}

// The Status failure from read_sample is turned into the Result error that read_document reports
// with its position.
Result<Sample> parse_sample(std::string_view text) {
  return read_document(text, [](Cursor& c) -> Result<Sample> {
    Sample s;
    if (Status st = read_sample(c, s); !st) return std::unexpected(st.error().message);
    return s;
  });
}

}  // namespace

// The column in each error is the position just past the offending token: "18446744073709551616"
// has 20 characters, so it is reported at column 20.
TEST(JsonReader, U64CoversItsWholeRangeExactly) {
  auto u64 = [](std::string_view t) { return read_document(t, read_u64); };
  EXPECT_EQ(*u64("18446744073709551615"), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(*u64(" 0 "), 0u);
  // 2^53 + 1 has no exact f64, so this passes only if integers are read from their digits rather
  // than through a double.
  EXPECT_EQ(*u64("9007199254740993"), 9007199254740993ull);  // not representable as f64
  EXPECT_EQ(u64("18446744073709551616").error().message,
            "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 20");
  EXPECT_EQ(u64("-1").error().message, "invalid value: integer `-1`, expected u64 at line 1 column 2");
  EXPECT_EQ(u64("1.5").error().message,
            "invalid type: floating point `1.5`, expected u64 at line 1 column 3");
  // An exponent makes a number floating point even when its value is whole, and the message shows
  // it as 1000.0.
  EXPECT_EQ(u64("1e3").error().message,
            "invalid type: floating point `1000.0`, expected u64 at line 1 column 3");
  EXPECT_EQ(u64("null").error().message, "invalid type: null, expected u64 at line 1 column 4");
  // A quoted number is not coerced to an integer.
  EXPECT_EQ(u64("\"7\"").error().message, "invalid type: string \"7\", expected u64 at line 1 column 3");

  auto i64 = [](std::string_view t) { return read_document(t, read_i64); };
  EXPECT_EQ(*i64("-9223372036854775808"), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(*i64("9223372036854775807"), std::numeric_limits<int64_t>::max());
  // One past each end of the i64 range is refused.
  EXPECT_FALSE(i64("9223372036854775808"));
  EXPECT_FALSE(i64("-9223372036854775809"));

  auto u32 = [](std::string_view t) { return read_document(t, read_u32); };
  EXPECT_EQ(*u32("4294967295"), 4294967295u);
  // 2^32 is one past u32 max, so it is refused as an invalid value.
  EXPECT_EQ(u32("4294967296").error().message,
            "invalid value: integer `4294967296`, expected u32 at line 1 column 10");
}

TEST(JsonReader, FloatsAreCorrectlyRounded) {
  auto f32 = [](std::string_view t) { return read_document(t, read_f32); };
  auto f64 = [](std::string_view t) { return read_document(t, read_f64); };
  EXPECT_EQ(*f32("0.1"), 0.1f);
  EXPECT_EQ(*f32("3"), 3.0f);
  // Halfway between two f32 values only when read directly; rounding through f64 would differ.
  EXPECT_EQ(*f32("1.00000005960464477539062500000000001"), std::nextafter(1.0f, 2.0f));
  // An f32 overflow gives infinity, while an f64 overflow of "1e400" is an error (below).
  EXPECT_EQ(*f32("1e39"), std::numeric_limits<float>::infinity());
  // Underflow rounds to zero but keeps the sign of the text.
  EXPECT_EQ(*f32("-1e-50"), 0.0f);
  EXPECT_TRUE(std::signbit(*f32("-1e-50")));
  EXPECT_EQ(*f64("0.1"), 0.1);
  EXPECT_EQ(*f64("-0"), 0.0);
  EXPECT_TRUE(std::signbit(*f64("-0.0")));
  // f64 underflow is accepted as zero, unlike f64 overflow on the next line.
  EXPECT_EQ(*f64("1e-400"), 0.0);
  EXPECT_EQ(f64("1e400").error().message, "number out of range at line 1 column 5");
  EXPECT_EQ(f32("null").error().message, "invalid type: null, expected f32 at line 1 column 4");
  EXPECT_EQ(f32("true").error().message, "invalid type: boolean `true`, expected f32 at line 1 column 4");
}

TEST(JsonReader, SyntaxErrorsCarryTheirPosition) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  x", "expected value at line 1 column 3"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1]\n x", "trailing characters at line 2 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\qb\"", "invalid escape at line 1 column 4"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 7"},
      {"\"a\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(c.text, read_value), c.message) << c.text;
  }
}

// Each reader here is given valid text, so the result is dereferenced without a check.
TEST(JsonReader, StringsUnescape) {
  auto str = [](std::string_view t) { return *read_document(t, read_string); };
  EXPECT_EQ(str(R"("plain")"), "plain");
  EXPECT_EQ(str(R"("q\"b\\s\/\b\f\n\r\t")"), "q\"b\\s/\b\f\n\r\t");
  // The escaped surrogate pair is joined into one four-byte UTF-8 sequence rather than two
  // three-byte ones.
  EXPECT_EQ(str(R"("\u00e9\u20ac\ud83d\ude00")"), "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  EXPECT_EQ(str("\"h\xc3\xa9llo\""), "h\xc3\xa9llo");
  EXPECT_EQ(str(R"("\u0000")"), std::string(1, '\0'));
}

TEST(JsonReader, NestingIsLimitedEverywhere) {
  const std::string deep(100000, '[');
  // The 129th opening bracket fails, so 128 levels are allowed; skip_value keeps the same limit.
  // With the record's object as the first level, the "{\"x\":" prefix (5 characters) plus 128
  // brackets puts the failure at column 133.
  EXPECT_EQ(error_of(deep, read_value), "recursion limit exceeded at line 1 column 129");
  EXPECT_EQ(error_of(deep, skip_value), "recursion limit exceeded at line 1 column 129");
  // An unknown key holding deep input is skipped under the same limit.
  EXPECT_EQ(parse_sample("{\"x\":" + deep).error().message, "recursion limit exceeded at line 1 column 133");
  // Exactly 128 nested arrays parse.
  std::string ok = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(parse(ok).has_value());
  std::string objects;
  // Nested objects count toward the same limit as arrays.
  for (int i = 0; i < 200; ++i) objects += "{\"a\":";
  EXPECT_NE(error_of(objects, read_value).find("recursion limit exceeded"), std::string::npos);
}

TEST(JsonRecord, ObjectFormRules) {
  // Keys come in any order, the unknown "extra" is skipped with its nested content, dim is absent,
  // and u64 max reads exactly inside the ids vector.
  Result<Sample> s = parse_sample(R"({"extra": {"deep": [1, {"x": null}]}, "color": "Blue",
                                      "name": "n", "ids": [1, 18446744073709551615]})");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->name, "n");
  EXPECT_EQ(s->color, Color::kBlue);
  EXPECT_FALSE(s->dim);
  EXPECT_EQ(s->ids, (std::vector<uint64_t>{1, 18446744073709551615ull}));

  // An explicit null for an optional field gives none, the same as a missing key.
  EXPECT_EQ(parse_sample(R"({"name":"n","color":"Red","dim":null})")->dim, std::nullopt);
  EXPECT_EQ(parse_sample(R"({"name":"n","color":"Red","dim":7})")->dim, 7u);
  // The unit-variant object form of an enumeration.
  EXPECT_EQ(parse_sample(R"({"name":"n","color":{"Green":null}})")->color, Color::kGreen);

  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // A missing field is reported where the object closes (column 15 is the closing brace); a
  // duplicate is reported just after its second key, at column 18 of {"name":"a","name". An
  // enumeration accepts neither a wrong-case name nor an integer.
  const Case cases[] = {
      {R"({"color":"Red"})", "missing field `name` at line 1 column 15"},
      {"{\"ids\":[]\n}", "missing field `name` at line 2 column 1"},
      {R"({"name":"a","name":"b","color":"Red"})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":"a","color":"red"})",
       "unknown variant `red`, expected one of `Red`, `Green`, `Blue` at line 1 column 25"},
      {R"({"name":"a","color":3})", "invalid type: integer `3`, expected enum Color at line 1 column 21"},
      {R"({"name":5,"color":"Red"})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"name":"a","color":"Red","dim":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 34"},
      {R"("text")", "invalid type: string \"text\", expected struct Sample at line 1 column 6"},
      {"7", "invalid type: integer `7`, expected struct Sample at line 1 column 1"},
      {"null", "invalid type: null, expected struct Sample at line 1 column 4"},
      {R"({"name":"a","color":"Red"} x)", "trailing characters at line 1 column 28"},
  };
  for (const Case& c : cases) {
    Result<Sample> r = parse_sample(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

TEST(JsonRecord, ArrayFormRules) {
  // The array form takes fields in table order, with no keys.
  Result<Sample> full = parse_sample(R"(["n", "Green", 4, [9]])");
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->color, Color::kGreen);
  EXPECT_EQ(full->dim, 4u);
  EXPECT_EQ(full->ids, std::vector<uint64_t>{9});
  // A defaulted trailing field may be left out; an optional one may not.
  Result<Sample> short_form = parse_sample(R"(["n", "Green", null])");
  ASSERT_TRUE(short_form) << short_form.error().message;
  EXPECT_TRUE(short_form->ids.empty());
  // Two elements are too few because dim is optional, and the message counts all four fields.
  EXPECT_EQ(parse_sample(R"(["n","Green"])").error().message,
            "invalid length 2, expected struct Sample with 4 elements at line 1 column 13");
  EXPECT_EQ(parse_sample("[]").error().message,
            "invalid length 0, expected struct Sample with 4 elements at line 1 column 2");
  // Too many elements get a different message, reported at the closing bracket (column 25) after
  // all six are counted.
  EXPECT_EQ(parse_sample(R"(["n","Green",null,[],5,6])").error().message,
            "invalid length 6, expected 4 elements in sequence at line 1 column 25");

  // A caller-supplied expectation text.
  auto r = read_document("[]", [](Cursor& c) {
    uint64_t a = 0;
    // The last argument replaces the record's own expectation text in length errors.
    return read_record(c, "Pair", {{"a", Presence::kRequired, into(a, read_u64)}},
                       "struct Pair with 9 elements");
  });
  EXPECT_EQ(r.error().message, "invalid length 0, expected struct Pair with 9 elements at line 1 column 2");
}

TEST(JsonRecord, Tuples) {
  auto pair = [](std::string_view text) {
    return read_document(text, [](Cursor& c) -> Result<std::pair<std::string, uint64_t>> {
      std::pair<std::string, uint64_t> p;
      // read_tuple needs exactly as many elements as readers: too few fail at the closing bracket,
      // too many after the extra element.
      Status s = read_tuple(c, {into(p.first, read_string), into(p.second, read_u64)});
      if (!s) return std::unexpected(s.error().message);
      return p;
    });
  };
  EXPECT_EQ(*pair(R"(["en", 3])"), std::make_pair(std::string("en"), uint64_t{3}));
  EXPECT_EQ(pair(R"(["en"])").error().message,
            "invalid length 1, expected a tuple of size 2 at line 1 column 6");
  EXPECT_EQ(pair(R"(["en", 3, 4])").error().message,
            "invalid length 3, expected a tuple of size 2 at line 1 column 12");
  // An object where a tuple is expected is a type error naming a map.
  EXPECT_EQ(pair(R"({"en": 3})").error().message,
            "invalid type: map, expected a tuple of size 2 at line 1 column 1");
}

TEST(JsonReader, VariantNamesListedTheUsualWay) {
  const std::string_view one[] = {"a"};
  const std::string_view two[] = {"merged", "segment_only"};
  const std::string_view three[] = {"a", "b", "c"};
  // One name is quoted alone, two are joined with "or", and three or more become "one of" and a
  // comma list.
  EXPECT_EQ(expected_names(one), "`a`");
  EXPECT_EQ(expected_names(two), "`merged` or `segment_only`");
  EXPECT_EQ(expected_names(three), "one of `a`, `b`, `c`");
  // read_variant matches case-sensitively and lists the accepted names in the error.
  auto r = read_document(R"("Merged")", [&](Cursor& c) { return read_variant(c, "IndexMode", two); });
  EXPECT_EQ(r.error().message,
            "unknown variant `Merged`, expected `merged` or `segment_only` at line 1 column 8");
}

TEST(JsonReader, MapsAndVectors) {
  // A repeated key in a string map keeps its last value, so "b" ends up "3".
  auto m = read_document(R"({"b":"2","a":"1","b":"3"})", [](Cursor& c) {
    return read_string_map<std::map<std::string, std::string>>(c, read_string);
  });
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(*m, (std::map<std::string, std::string>{{"a", "1"}, {"b", "3"}}));
  auto bad = read_document(R"({"a":1})", [](Cursor& c) {
    return read_string_map<std::map<std::string, std::string>>(c, read_string);
  });
  EXPECT_EQ(bad.error().message, "invalid type: integer `1`, expected a string at line 1 column 6");
  // Keys with escapes stay intact while the value reuses the cursor's scratch buffer.
  auto esc = read_document(R"({"k\n":"v\t"})", [](Cursor& c) {
    return read_string_map<std::map<std::string, std::string>>(c, read_string);
  });
  EXPECT_EQ(esc->at("k\n"), "v\t");
  auto v = read_document("[0.5, 1, -2e0]", [](Cursor& c) { return read_vector<float>(c, read_f32); });
  EXPECT_EQ(*v, (std::vector<float>{0.5f, 1.0f, -2.0f}));
  // An object where a vector is expected is a type error naming a map.
  EXPECT_EQ(read_document("{}", [](Cursor& c) { return read_vector<float>(c, read_f32); }).error().message,
            "invalid type: map, expected a sequence at line 1 column 1");
}

TEST(JsonNumberText, ShortestFloats) {
  struct Case {
    double value;
    bool as_f32;
    std::string_view text;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // Each value gets the shortest text that reads back to it, with ".0" added to whole numbers.
  // Exponent form appears from 1e16 for f64 (1e15 is written out) and at 1e-7 for f32 (1e-5 is
  // written out), and NaN and both infinities become null.
  const Case cases[] = {
      {0.1f, true, "0.1"},     {1.0f, true, "1.0"},      {1e20f, true, "1e20"},
      {-0.0f, true, "-0.0"},   {2.5e-7f, true, "2.5e-7"}, {1e-7f, true, "1e-7"},
      {1e-5f, true, "0.00001"}, {123456.0f, true, "123456.0"},
      {16777216.0f, true, "16777216.0"}, {3.4028235e38f, true, "3.4028235e38"},
      {0.1, false, "0.1"},     {1e15, false, "1000000000000000.0"}, {1e16, false, "1e16"},
      {1.5e300, false, "1.5e300"}, {-12.25, false, "-12.25"},
      {0.30000000000000004, false, "0.30000000000000004"},
      {std::nan(""), false, "null"}, {inf, true, "null"}, {-inf, false, "null"},
  };
  for (const Case& c : cases) {
    // f32 values are formatted from the float itself, so 0.1f prints as "0.1", not the digits of
    // its f64 widening.
    std::string text = c.as_f32 ? f32_text(static_cast<float>(c.value)) : f64_text(c.value);
    EXPECT_EQ(text, c.text) << c.value;
    // Non-finite values are skipped because their text is null, which does not read as a number.
    if (std::isfinite(c.value)) {
      // Reads back to the same value.
      if (c.as_f32) {
        EXPECT_EQ(*read_document(text, read_f32), static_cast<float>(c.value));
      } else {
        EXPECT_EQ(*read_document(text, read_f64), c.value);
      }
    }
  }
}

TEST(JsonNumberText, PlainAndVectorForms) {
  // plain_f64_text never uses an exponent and adds no ".0": whole numbers print bare, and small
  // values are written out with leading zeros.
  EXPECT_EQ(plain_f64_text(3.0), "3");
  EXPECT_EQ(plain_f64_text(1e6), "1000000");
  EXPECT_EQ(plain_f64_text(0.1), "0.1");
  EXPECT_EQ(plain_f64_text(1e-7), "0.0000001");
  EXPECT_EQ(plain_f64_text(-0.0), "-0");
  EXPECT_EQ(plain_f64_text(-2.5), "-2.5");
  EXPECT_EQ(plain_f64_text(1e22), "10000000000000000000000");
  // Large whole numbers keep their shortest digits, padded with zeros, not the exact value of
  // the nearest f64 (1e23 is 99999999999999991611392 exactly).
  EXPECT_EQ(plain_f64_text(1e23), std::string("1").append(23, '0'));
  // The shortest digits "15" are padded with 299 zeros to reach the value's magnitude of 1.5e300.
  EXPECT_EQ(plain_f64_text(-1.5e300), std::string("-15").append(299, '0'));
  EXPECT_EQ(plain_f64_text(123456.789), "123456.789");
  EXPECT_EQ(plain_f64_text(0.000123), "0.000123");
  EXPECT_EQ(plain_f64_text(0.0), "0");
  // Every plain form, including the largest double, must read back to the exact same value.
  for (double v : {1e23, -1.5e300, std::numeric_limits<double>::max(), 123456.789, 2.5e-300}) {
    EXPECT_EQ(*read_document(plain_f64_text(v), read_f64), v) << v;
  }
  // Non-finite values get words here, not the JSON null used by f64_text.
  EXPECT_EQ(plain_f64_text(std::nan("")), "NaN");
  EXPECT_EQ(plain_f64_text(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(plain_f64_text(-std::numeric_limits<double>::infinity()), "-inf");
  // Even the smallest subnormal double reads back exactly from its plain text.
  const double tiny = std::numeric_limits<double>::denorm_min();
  EXPECT_EQ(*read_document(plain_f64_text(tiny), read_f64), tiny);

  const float v[] = {2.0f, -0.5f, 1e20f, 1e-7f, std::numeric_limits<float>::quiet_NaN(), 0.1f};
  // Each element uses the shortest f32 form, NaN becomes null, and an empty span gives "[]".
  EXPECT_EQ(vector_text(v), "[2.0,-0.5,1e20,1e-7,null,0.1]");
  EXPECT_EQ(vector_text({}), "[]");
}

TEST(JsonWriter, EscapesStrings) {
  std::string out;
  append_escaped(out, std::string("q\"b\\\b\t\n\f\r\x01\x1f\x7f/\xc3\xa9", 15));
  EXPECT_EQ(out, "\"q\\\"b\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\x7f/\xc3\xa9\"");
  // Damaged UTF-8 (a stray continuation byte, a truncated sequence, an encoded surrogate) is
  // written as U+FFFD, so the text always reads back.
  const std::string damaged("a\x80" "b\xe2\x82\xed\xa0\x80\xf0\x9f\x98\x80", 12);
  // In the expected text the stray byte becomes one U+FFFD, the truncated and surrogate sequences
  // become five more, and the valid four-byte sequence after them passes through.
  out.clear();
  append_escaped(out, damaged);
  const std::string fffd = "\xef\xbf\xbd";
  EXPECT_EQ(out, "\"a" + fffd + "b" + fffd + fffd + fffd + fffd + fffd + "\xf0\x9f\x98\x80\"");
  // The repaired text reads back as a valid JSON string.
  EXPECT_EQ(*read_document(out, read_string),
            "a" + fffd + "b" + fffd + fffd + fffd + fffd + fffd + "\xf0\x9f\x98\x80");
}

TEST(JsonWriter, CompactAndPrettyLayouts) {
  // The same calls give both layouts, with the Writer adding commas and nesting itself; each
  // object value is preceded by key().
  auto build = [](Style style) {
    Writer w(style);
    w.begin_object();
    w.key("name");
    w.string("t");
    w.key("empty");
    w.begin_array();
    w.end_array();
    w.key("none");
    w.begin_object();
    w.end_object();
    w.key("list");
    w.begin_array();
    w.u64(1);
    w.begin_array();
    w.f32(0.5f);
    w.f64(std::nan(""));
    w.end_array();
    w.end_array();
    w.key("x");
    w.i64(-3);
    w.key("b");
    w.boolean(false);
    w.key("n");
    w.null();
    w.end_object();
    return w.take();
  };
  // The compact form has no spaces, and the NaN f64 becomes null.
  EXPECT_EQ(build(Style::kCompact),
            R"({"name":"t","empty":[],"none":{},"list":[1,[0.5,null]],"x":-3,"b":false,"n":null})");
  // Pretty output indents two spaces per level, puts ": " after keys, and keeps empty containers
  // on one line as [] and {}.
  EXPECT_EQ(build(Style::kPretty),
            "{\n"
            "  \"name\": \"t\",\n"
            "  \"empty\": [],\n"
            "  \"none\": {},\n"
            "  \"list\": [\n"
            "    1,\n"
            "    [\n"
            "      0.5,\n"
            "      null\n"
            "    ]\n"
            "  ],\n"
            "  \"x\": -3,\n"
            "  \"b\": false,\n"
            "  \"n\": null\n"
            "}");
  // A lone scalar is a complete document and gets no indentation or newline.
  Writer top(Style::kPretty);
  top.u64(5);
  EXPECT_EQ(top.take(), "5");
}

TEST(JsonValue, ParsesSortsKeysAndWritesBack) {
  // The malformed number "1e400e" makes the whole parse fail.
  Result<Value> v = parse(R"( {"b": [1, -2, 2.5, 18446744073709551615, -9223372036854775808,
                                     1e400e],
                            "a": null} )");
  EXPECT_FALSE(v);  // malformed number

  // Duplicate "a" keys are allowed in a Value parse, and integers past u64 are still accepted.
  v = parse(R"({"b": [1, -2, 2.5, 18446744073709551615, 18446744073709551616, "s"],
               "a": {"z": true, "y": false}, "b2": {}, "a": {"k": 1}})");
  ASSERT_TRUE(v) << v.error().message;
  const Object& root = *v->as_object();
  // Three keys remain after the duplicate "a" merges, stored in byte order: a, b, b2.
  ASSERT_EQ(root.size(), 3u);
  EXPECT_EQ(root.members()[0].first, "a");
  EXPECT_EQ(root.members()[1].first, "b");
  EXPECT_EQ(root.members()[2].first, "b2");
  EXPECT_EQ(*root.find("a"), Value(Object::from_members({{"k", Value(uint64_t{1})}})));  // last one wins
  const Array& b = *root.find("b")->as_array();
  // Non-negative integers are stored as u64, negative ones as i64, fractions as f64, and integers
  // beyond u64 fall back to f64.
  EXPECT_EQ(b[0].data, Value::Data(uint64_t{1}));
  EXPECT_EQ(b[1].data, Value::Data(int64_t{-2}));
  EXPECT_EQ(b[2].data, Value::Data(2.5));
  EXPECT_EQ(b[3].data, Value::Data(std::numeric_limits<uint64_t>::max()));
  EXPECT_EQ(b[4].data, Value::Data(18446744073709551616.0));
  // as_i64, as_u64 and as_f64 succeed only when the stored number fits the asked type; -2 has no
  // u64, u64 max has no i64, and a string gives no boolean.
  EXPECT_EQ(b[0].as_i64(), 1);
  EXPECT_EQ(b[1].as_u64(), std::nullopt);
  EXPECT_EQ(b[1].as_f64(), -2.0);
  EXPECT_EQ(b[3].as_i64(), std::nullopt);
  EXPECT_EQ(b[5].as_bool(), std::nullopt);
  // 2^64 stored as f64 is written in its shortest form, 1.8446744073709552e19.
  EXPECT_EQ(to_compact(*v),
            R"({"a":{"k":1},"b":[1,-2,2.5,18446744073709551615,1.8446744073709552e19,"s"],"b2":{}})");
  // Pretty output also sorts keys, putting j before k.
  EXPECT_EQ(to_pretty(*parse(R"({"k":[],"j":[{}]})")), "{\n  \"j\": [\n    {}\n  ],\n  \"k\": []\n}");
  // Pretty text parses back to an equal tree.
  EXPECT_EQ(*parse(to_pretty(*v)), *v);

  // Keys set in any order come out sorted, an f32 is widened to f64, and an infinity is written as
  // null.
  Object built;
  built.set("z", Value::from_f32(0.1f));
  built.set("a", Value::from_f32(std::numeric_limits<float>::infinity()));
  built.set("m", Value("s"));
  EXPECT_EQ(to_compact(Value(built)), R"({"a":null,"m":"s","z":0.10000000149011612})");
}

TEST(JsonReader, DamagedInputFailsCleanly) {
  // Truncations and byte flips of a valid document must fail or parse, never crash or read out
  // of bounds (run under the sanitizers).
  const std::string doc =
      R"({"a": [1, -2.5e-3, "x\u00e9\ud83d\ude00\n", {"b": null, "c": [true, false]}],)"
      R"( "name": "n", "color": ["Red"], "ids": [18446744073709551615]})";
  // The fixed seed makes every run see the same damaged texts.
  std::mt19937 rng(42);
  const char alphabet[] = "{}[]\",:\\u0123456789eE.-+ntfalsr \x80\xc3\xff\x01";
  for (int round = 0; round < 3000; ++round) {
    // The cut length runs from 0 to the full document, so both the empty text and the intact one
    // can come up.
    std::string text = doc.substr(0, rng() % (doc.size() + 1));
    for (int flips = rng() % 3; flips > 0 && !text.empty(); --flips) {
      // sizeof minus one keeps the literal's terminating NUL out of the replacement bytes.
      text[rng() % text.size()] = alphabet[rng() % (sizeof alphabet - 1)];
    }
    auto v = parse(text);
    if (v) {
      // Whatever parses must survive a compact write and reparse unchanged.
      EXPECT_EQ(*parse(to_compact(*v)), *v);
    }
    // The same text also goes through skip_value and the record reader; their results are ignored,
    // since only how they fail is under test.
    Cursor c(text);
    (void)skip_value(c);
    (void)parse_sample(text);
  }
}
