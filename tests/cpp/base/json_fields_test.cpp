/*
 * Tests a table-driven JSON binding in which a type lists its fields once through json_fields and
 * that one table drives compact and pretty writing, reading from either object or array form, and
 * building a Value tree. A record table gives each field a name, a member pointer and a presence
 * kind (required, optional, defaulted, omitted_when_none), while a tuple table binds members by
 * position only. Enumerations name their values through json_enum, and DecimalText shows a custom
 * form plugged into a single field. The tests check round trips, exact output text and the wording
 * of read errors.
 */
#include "base/json_fields.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json_test_util.h"

namespace demo {

namespace json = nyvalo::base::json;

enum class Mode : uint8_t { Fast = 0, Exact = 1 };
// Names are listed in enumerator order; the tests expect Mode::Exact written as "exact", and an
// unknown name reported as expecting `fast` or `exact` in this order.
inline constexpr std::string_view kModeNames[] = {"fast", "exact"};
constexpr json::EnumNames json_enum(json::Tag<Mode>) { return {"Mode", kModeNames}; }

struct Pair {
  std::string label;
  uint32_t count = 0;
  bool operator==(const Pair&) const = default;
};
// A tuple table has no keys, so Pair is written as a two-element array such as ["a",1], and
// reading ["a",1,2] fails with "expected a tuple of size 2".
constexpr auto json_fields(json::Tag<Pair>) {
  using namespace json::fields;
  return tuple(element(&Pair::label), element(&Pair::count));
}

// A field-only form: a u64 written as a decimal string.
struct DecimalText {
  // The same u64 goes out as a quoted decimal string both when written directly and when built
  // into a Value tree, so u64 max keeps every digit.
  static void write(json::Writer& w, const uint64_t& v) { w.string(std::to_string(v)); }
  static json::Value value(const uint64_t& v) { return json::Value(std::to_string(v)); }
  // Accepts only a JSON string made wholly of ASCII digits; anything else, such as "x1", fails
  // with the cursor's position.
  static nyvalo::Status read(json::Cursor& c, uint64_t& out) {
    NYVALO_ASSIGN_OR_RETURN(const std::string text, json::read_string(c));
    // The empty string is refused here because std::stoull would throw on it.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
      return json::fail(c, "expected decimal digits");
    }
    out = std::stoull(text);
    return {};
  }
};

struct Shard {
  std::string name;
  Mode mode = Mode::Fast;
  std::optional<uint32_t> dim;
  std::vector<float> weights;
  std::vector<Pair> pairs;
  uint64_t big = 0;
  double ratio = 0.5;
  std::optional<std::string> note;
  std::vector<std::pair<std::string, int64_t>> named;
  std::map<std::string, bool> flags;
  bool operator==(const Shard&) const = default;
};
// Entry order is the array form's element order, and the count of 10 entries appears in the length
// error below. Required keys must be present, optional ones read null or a missing key as none,
// defaulted ones keep the member's default when missing, and omitted_when_none leaves the key out
// of written output when it is none.
constexpr auto json_fields(json::Tag<Shard>) {
  using namespace json::fields;
  return record("Shard",
                required("name", &Shard::name),
                required("mode", &Shard::mode),
                optional("dim", &Shard::dim),
                required("weights", &Shard::weights),
                defaulted("pairs", &Shard::pairs),
                required("big", &Shard::big, DecimalText{}),
                defaulted("ratio", &Shard::ratio),
                omitted_when_none("note", &Shard::note),
                defaulted("named", &Shard::named),
                defaulted("flags", &Shard::flags));
}

}  // namespace demo

namespace {

namespace json = nyvalo::base::json;
using demo::Mode;
using demo::Shard;
using nyvalo::Result;
using nyvalo::base::testing::FailsWith;

// A default-constructed Writer gives the compact layout with no spaces, as the expected text below
// shows.
std::string compact(const Shard& s) {
  json::Writer w;
  json::write_json(w, s);
  return w.take();
}

// read_document runs the lambda over the whole text, and a failure inside read_json comes back as
// the Result's error message.
Result<Shard> read_shard(std::string_view text) {
  return json::read_document(text, [](json::Cursor& c) -> Result<Shard> {
    Shard s;
    s.ratio = 9;  // replaced by the default when the key is missing
    NYVALO_TRY(json::read_json(c, s));
    return s;
  });
}

// Holds edge values: u32 max in pairs, u64 max in big (written as a string by DecimalText), and
// the f32 0.1, which differs from the f64 0.1 in the Value tree.
Shard sample() {
  return Shard{"s1", Mode::Exact, 3, {0.1f, -2.5f}, {{"a", 1}, {"b", 4294967295u}},
               18446744073709551615ull, 0.25, "n", {{"x", -1}, {"y", 2}}, {{"z", true}, {"b", false}}};
}

TEST(JsonFields, OneTableWritesReadsAndBuildsTheTree) {
  const Shard s = sample();
  // Keys follow table order, while flags come out as b before z because std::map iterates in key
  // order.
  const std::string text = compact(s);
  EXPECT_EQ(text,
            R"({"name":"s1","mode":"exact","dim":3,"weights":[0.1,-2.5],)"
            R"("pairs":[["a",1],["b",4294967295]],"big":"18446744073709551615","ratio":0.25,)"
            R"("note":"n","named":[["x",-1],["y",2]],"flags":{"b":false,"z":true}})");
  // Reading the written text back must give an equal Shard, so every field round-trips, f32
  // weights included.
  auto back = read_shard(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, s);

  json::Writer pretty(json::Style::kPretty);
  // With dim none the optional key is still written as null, but note (omitted_when_none) does not
  // appear, and the ratio 1 is written as 1.0.
  json::write_json(pretty, Shard{"p", Mode::Fast, std::nullopt, {}, {}, 0, 1, std::nullopt, {}, {}});
  EXPECT_EQ(pretty.text(),
            "{\n  \"name\": \"p\",\n  \"mode\": \"fast\",\n  \"dim\": null,\n  \"weights\": [],\n"
            "  \"pairs\": [],\n  \"big\": \"0\",\n  \"ratio\": 1.0,\n  \"named\": [],\n"
            "  \"flags\": {}\n}");
  // A default Shard has note unset, so the tree holds no "note" key at all.
  EXPECT_FALSE(json::to_json_value(Shard{}).as_object()->find("note"));

  // Value tree: keys in byte order, the f32 as the f64 of the same value.
  const json::Value tree = json::to_json_value(s);
  // The tree reorders keys by bytes ("big" first), and the f32 0.1 widened to f64 prints as
  // 0.10000000149011612.
  EXPECT_EQ(json::to_compact(tree),
            R"({"big":"18446744073709551615","dim":3,"flags":{"b":false,"z":true},"mode":"exact",)"
            R"("name":"s1","named":[["x",-1],["y",2]],"note":"n","pairs":[["a",1],["b",4294967295]],)"
            R"("ratio":0.25,"weights":[0.10000000149011612,-2.5]})");
}

TEST(JsonFields, PresenceAndArrayForm) {
  // Optional missing or null is none; defaulted missing keeps the default; unknown keys skipped.
  auto r = read_shard(R"({"big":"7","weights":[],"x":{"y":[1]},"mode":"fast","name":"n"})");
  // The unknown key "x" with its nested value is skipped, and ratio, seeded as 9 in read_shard,
  // returns to its default 0.5.
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->dim, std::nullopt);
  EXPECT_TRUE(r->pairs.empty());
  EXPECT_EQ(r->ratio, 0.5);
  EXPECT_EQ(r->big, 7u);

  // Array form: declaration order; trailing defaulted elements may be left out, but an
  // optional one may not (null stands for none).
  r = read_shard(R"(["n","exact",null,[1],[["z",2]],"5",0.5,null])");
  // Eight of the ten elements are given: dim and note appear as null, while the defaulted named
  // and flags are left off the end.
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->mode, Mode::Exact);
  EXPECT_EQ(r->pairs, (std::vector<demo::Pair>{{"z", 2}}));
  EXPECT_EQ(r->ratio, 0.5);

  // big is required, so leaving it out fails even though every other required key is present.
  EXPECT_TRUE(FailsWith(read_shard(R"({"name":"n","mode":"fast","weights":[]})"),
                        "missing field `big`"));
  // The repeated name is reported even though required keys such as mode are still missing.
  EXPECT_TRUE(FailsWith(read_shard(R"({"name":"n","name":"m"})"), "duplicate field `name`"));
  // Two elements fail because dim, the third, is optional and may not be left off; only trailing
  // defaulted fields may be.
  EXPECT_TRUE(FailsWith(read_shard(R"(["n","fast"])"),
                        "invalid length 2, expected struct Shard with 10 elements"));
  EXPECT_TRUE(FailsWith(read_shard(R"({"named":[["x"]]})"),
                        "invalid length 1, expected a tuple of size 2"));
  EXPECT_TRUE(FailsWith(read_shard(R"({"flags":{"a":1}})"),
                        "invalid type: integer `1`, expected a boolean"));
  // Variant names match case-sensitively, so "Fast" is refused.
  EXPECT_TRUE(FailsWith(read_shard(R"({"name":"n","mode":"Fast"})"),
                        "unknown variant `Fast`, expected `fast` or `exact`"));
  EXPECT_TRUE(FailsWith(read_shard(R"({"name":"n","mode":"fast","weights":[],"big":"x1"})"),
                        "expected decimal digits"));
  EXPECT_TRUE(FailsWith(read_shard(R"({"pairs":[["a",1,2]]})"),
                        "invalid length 3, expected a tuple of size 2"));
  // An integer out of the u32 range is an invalid value, not an invalid type.
  EXPECT_TRUE(FailsWith(read_shard(R"({"pairs":[["a",-1]]})"),
                        "invalid value: integer `-1`, expected u32"));
  // A bare number where a record is expected names the record in the error.
  EXPECT_TRUE(FailsWith(read_shard("7"), "invalid type: integer `7`, expected struct Shard"));
}

}  // namespace
