// The metadata filter: comparisons by declared type and by number, missing fields, function
// comparisons, LIKE by characters, the WHERE cut of a candidate list and the typed read-back of
// dates and timestamps.
#include "engine/expr/metadata_filter.h"

#include <gtest/gtest.h>

#include "engine/expr/fake_table_source.h"

namespace nyvalo::engine::metadata_filter {
namespace {

using core::ColumnType;
using engine::testing::parse_where;

// Fixed clock handed to every match, so now() and age() give the same answer on each run. The
// read-back cases below equate this count with 2023-11-14T22:13:20Z, so timestamps held as
// integers are milliseconds.
constexpr int64_t kNow = 1'700'000'000'000;

// One case of the table test. Every row also holds an unrelated field "other", and x gets a type
// only when declared is set.
struct FilterCase {
  std::optional<std::string> stored;  // the field x; none when the row lacks it
  std::string predicate;              // over x
  std::optional<ColumnType> declared;
  bool expected;
};

// Undeclared columns compare as numbers when both sides parse, after trimming spaces, including
// the non-breaking and ideographic spaces. Otherwise they compare by equal bytes only, so text
// never orders: "abc" < 'b' and "abc" > 'a' are both false. For the same reason "abc" fails
// BETWEEN and passes NOT BETWEEN. "nan" parses but has no order: it equals 'nan' by bytes and
// fails < 1.
TEST(MetadataFilter, ValueOperatorLiteralTypeTable) {
  const std::optional<ColumnType> none;
  // IN holds when any item is equal by the same rules, so "10" matches '10.0' while 'b' is
  // skipped. A declared Date reads the integer 19737 back as a day equal to 2024-01-15, which also
  // makes < '2024-01-15' false.
  const std::vector<FilterCase> cases = {
      // Undeclared: numbers when both sides read as numbers, never text order.
      {"10", "x > 9", none, true},
      {"10", "x = '10.0'", none, true},
      {"10", "x = 10.5", none, false},
      {"abc", "x < 'b'", none, false},
      {"abc", "x > 'a'", none, false},
      {"abc", "x != 'abd'", none, true},
      {"abc", "x = 'abd'", none, false},
      {"abc", "x = 'abc'", none, true},
      {" 5 ", "x = 5", none, true},
      {"\u00a05\u3000", "x >= 5", none, true},
      {".5", "x = '0.5'", none, true},
      {"5.", "x = 5", none, true},
      {"nan", "x = 'nan'", none, true},  // not ordered: equal bytes
      {"nan", "x < 1", none, false},
      {"1e3", "x = 1000", none, true},
      {"-inf", "x < '-1e308'", none, true},
      {"abc", "x NOT BETWEEN 1 AND 5", none, true},
      {"abc", "x BETWEEN 1 AND 5", none, false},
      {"3", "x BETWEEN 1 AND 5", none, true},
      {"5", "x BETWEEN 1 AND 5", none, true},
      {"5", "x NOT BETWEEN 1 AND 4.5", none, true},
      {"10", "x IN ('b', '10.0')", none, true},
      {"b", "x IN ('a', 'b')", none, true},
      {"c", "x IN ('a', 'b')", none, false},
      // A declared text column still compares numerically.
      {"10", "x > 9", ColumnType::Text, true},
      {"abc", "x < 'b'", ColumnType::Text, false},
      // Declared types.
      {"yes", "x = true", ColumnType::Bool, true},
      {"no", "x < true", ColumnType::Bool, true},
      {"2024-01-05", "x < '2024-02-01'", ColumnType::Date, true},
      {"2024/01/05", "x = '2024-01-05'", ColumnType::Date, true},
      {"007", "x = 7", ColumnType::Int, true},
      {"7", "x = 7.0", ColumnType::Int, true},  // int does not read 7.0: numbers do
      {"abc", "x = 'abc'", ColumnType::Int, true},
      {"abc", "x > 'abb'", ColumnType::Int, false},
      {"1e3", "x = 1000", ColumnType::Float, true},
      {"nan", "x = 'nan'", ColumnType::Float, true},
      {"2024-01-05T10:00:00", "x > '2024-01-05'", ColumnType::Timestamp, true},
      {"abc", "x < 'abd'", ColumnType::Timestamp, true},  // timestamps fall back to bytes
      {"ABC", "x < 'abc'", ColumnType::Uuid, true},
      {"10", "x < 9", ColumnType::Json, true},  // json orders by bytes
      // Typed read-back: a declared date or timestamp held as a plain integer.
      {"19737", "x = '2024-01-15'", ColumnType::Date, true},
      {"19737", "x BETWEEN '2024-01-01' AND '2024-01-31'", ColumnType::Date, true},
      {"19737", "x IN ('2024-01-14', '2024-01-15')", ColumnType::Date, true},
      {"19737", "x < '2024-01-15'", ColumnType::Date, false},
      {"1700000000000", "x = '2023-11-14T22:13:20Z'", ColumnType::Timestamp, true},
      {"1700000000000", "x < '2023-11-15'", ColumnType::Timestamp, true},
      {"2023-11-14T22:13:20", "x = 1700000000000", ColumnType::Timestamp, true},
      // A missing field fails every test, negated ones included.
      {std::nullopt, "x = 1", none, false},
      {std::nullopt, "x != 1", none, false},
      {std::nullopt, "x IN (1)", none, false},
      {std::nullopt, "x BETWEEN 1 AND 2", none, false},
      {std::nullopt, "x NOT BETWEEN 1 AND 2", none, false},
      {std::nullopt, "x LIKE '%'", none, false},
      {std::nullopt, "x NOT LIKE 'a'", none, false},
      // LIKE, AND, OR.
      {"abc", "x LIKE 'a%'", none, true},
      {"abc", "x NOT LIKE 'a%'", none, false},
      {"5", "x > 1 AND x < 9", none, true},
      {"5", "x > 1 AND x > 9", none, false},
      {"5", "x > 9 OR x = 5", none, true},
      {"5", "(x > 9 OR x < 0) OR x = 6", none, false},
  };
  // The extra field "other" keeps the map non-empty, so a missing x is tested against a real row
  // rather than an empty map.
  for (const auto& c : cases) {
    MetadataMap metadata = {{"other", "1"}};
    if (c.stored) metadata.emplace("x", *c.stored);
    ColumnTypeMap types;
    if (c.declared) types.emplace("x", *c.declared);
    // On failure the declared type prints as its enum integer, or -1 when the column is
    // undeclared.
    EXPECT_EQ(metadata_matches(parse_where(c.predicate), metadata, types, kNow), c.expected)
        << "x=" << c.stored.value_or("<missing>") << " " << c.predicate << " type "
        << (c.declared ? static_cast<int>(*c.declared) : -1);
  }
}

// A function result takes the text path. It reads numbers first ("10" > 9), and when that fails it
// orders strings by bytes, which a plain column never does. A missing argument, an unknown field
// or an unknown unit gives Null. Null fails both = and !=.
TEST(MetadataFilter, FunctionComparisons) {
  // Only n is declared, as Int; every other field is undeclared.
  const ColumnTypeMap types = [] {
    ColumnTypeMap t;
    t.emplace("n", ColumnType::Int);
    return t;
  }();
  struct Case {
    MetadataMap metadata;
    std::string predicate;
    bool expected;
  };
  // coalesce(id) reads the "id" field as the row id: "+42" parses as 42, and an unparsable "x"
  // gives 0. age(t) is kNow minus the field's time: a field one second before kNow gives 1000.
  const std::vector<Case> cases = {
      {{{"name", "Apple"}}, "lower(name) < 'm'", true},  // text path orders by bytes
      {{{"name", "Apple"}}, "name < 'm'", false},        // a plain column does not
      {{{"name", "zed"}}, "lower(name) < 'm'", false},
      {{{"name", "10"}}, "lower(name) > 9", true},       // numbers first on the text path
      {{{"title", "abcd"}}, "length(title) > 3", true},
      {{{"title", "abc"}}, "length(title) > 3", false},
      {{{"title", "abcd"}}, "length(title) = '4.0'", true},
      {{}, "upper(missing) = 'X'", false},
      {{}, "upper(missing) != 'X'", false},
      {{{"title", "x"}}, "length(text) > 0", false},  // no field named text: Null
      {{{"text", "body"}}, "length(text) = 4", true},
      {{{"n", "-7"}}, "abs(n) = 7", true},
      {{{"p", "2.5"}}, "round(p) = 3", true},
      {{{"n", "5"}}, "mod(n, 3) = 2", true},
      {{{"t", "2024-02-29"}}, "extract('day', t) = 29", true},
      {{{"t", "2024-02-29"}}, "date_trunc('month', t) = '2024-02-01T00:00:00'", true},
      {{{"t", "2024-02-29"}}, "date_trunc('second', t) != 'x'", false},  // Null
      {{{"a", "x"}}, "concat(a, 'y') = 'xy'", true},
      {{{"a", "x"}}, "concat(a, 'y') != 'xy'", false},
      {{{"id", "+42"}}, "coalesce(id) = 42", true},  // the row id from the "id" field
      {{{"id", "x"}}, "coalesce(id) = 0", true},
      {{}, "age(t) > 0", false},
      {{{"t", "2023-11-14T22:13:19"}}, "age(t) = 1000", true},
      {{{"t", "2023-11-14T22:13:19"}}, "now() > 1600000000000", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(metadata_matches(parse_where(c.predicate), c.metadata, types, kNow), c.expected)
        << c.predicate;
  }
}

// LIKE works on UTF-8 characters, not bytes. "_" matches one whole character, so 日本語 needs three,
// and % may match nothing. Matching is case sensitive ("abc" fails "A%"). Each byte that does not
// form a valid character counts as one character. So "\xff\xfe" matches "__", and the cut sequence
// after 'a' in "a\xe2\x82" needs two "_".
TEST(MetadataFilter, LikeByCharacters) {
  struct Case {
    std::string value;
    std::string pattern;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"abc", "a%c", true},       {"abc", "a_c", true},      {"abc", "A%", false},
      {"", "%", true},            {"", "", true},            {"", "_", false},
      {"a%b", "a%", true},        {"abcbc", "%bc", true},    {"abc", "abc", true},
      {"abc", "ab", false},       {"ab", "abc", false},      {"abc", "%%%", true},
      {"abc", "%b%", true},       {"abc", "%d%", false},     {"mississippi", "%iss%pi", true},
      {"aXbXc", "%X%c", true},    {"日本語", "日_語", true},   {"日本語", "__", false},
      {"日本語", "___", true},     {"日本語", "%語", true},     {"日本語", "_本%", true},
      {"é", "_", true},           {"é", "__", false},         {"\xff\xfe", "__", true},
      {"\xff", "\xfe", false},    {"a\xe2\x82", "a_", false}, {"a\xe2\x82", "a__", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(like_matches(c.value, c.pattern), c.expected) << c.value << " LIKE " << c.pattern;
  }
}

// ordered gives a three-way order by the column's declared type, or nullopt when the values have
// none. Text columns never order, an undeclared column orders by number ("2" before "10"), and nan
// has no order. typed_eq still equates text by bytes and undeclared numbers by value.
TEST(MetadataFilter, OrderedAndTypedEq) {
  ColumnTypeMap types;
  types.emplace("d", ColumnType::Date);
  types.emplace("t", ColumnType::Text);
  EXPECT_EQ(ordered(types, "d", "2024-01-05", "2024-02-01"), std::strong_ordering::less);
  // The integer 19737 in a date column is read back as a day, equal to 2024-01-15.
  EXPECT_EQ(ordered(types, "d", "19737", "2024-01-15"), std::strong_ordering::equal);
  EXPECT_EQ(ordered(types, "t", "b", "a"), std::nullopt);
  EXPECT_EQ(ordered(types, "u", "2", "10"), std::strong_ordering::less);
  EXPECT_EQ(ordered(types, "u", "nan", "1"), std::nullopt);
  EXPECT_TRUE(typed_eq(types, "t", "b", "b"));
  EXPECT_FALSE(typed_eq(types, "t", "b", "c"));
  EXPECT_TRUE(typed_eq(types, "u", "1.0", "1"));
}

// The result is row indices. The last argument true sorts descending. Values that parse, dates
// held either as integers or as text, sort by time. Unparsable ones come last in both directions.
TEST(MetadataFilter, SortOrderReadsDatesBack) {
  const std::vector<std::string_view> dates = {"19737", "2024-01-01", "x", "19000", "-1"};
  EXPECT_EQ(typed_sort_order(ColumnType::Date, dates, false), (std::vector<size_t>{4, 3, 1, 0, 2}));
  EXPECT_EQ(typed_sort_order(ColumnType::Date, dates, true), (std::vector<size_t>{0, 1, 3, 4, 2}));
  const std::vector<std::string_view> stamps = {"1700000000000", "2023-11-14T22:13:19", "b", "a"};
  // The integer at index 0 equals 22:13:20, one second after index 1, so index 1 comes first. The
  // unparsable "a" and "b" follow in byte order.
  EXPECT_EQ(typed_sort_order(ColumnType::Timestamp, stamps, false), (std::vector<size_t>{1, 0, 3, 2}));
  const std::vector<std::string_view> ints = {"10", "9", "x"};
  EXPECT_EQ(typed_sort_order(ColumnType::Int, ints, false), (std::vector<size_t>{1, 0, 2}));
}

// docs spans two parts. id is declared Text and price Float, and 11 is deleted. Each score is id /
// 10, so a kept score shows which candidate survived.
class FilterCandidates : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& t = engine_.table("docs");
    t.types = {{"id", ColumnType::Text}, {"price", ColumnType::Float}};
    // Row 42 stores its own "id" field of 999, which the id tests expect the filter to pass over
    // in favour of the row id.
    t.parts = {{{7, {{"price", "5"}}}, {42, {{"price", "20"}, {"id", "999"}}}},
               {{9, {}}, {11, {{"price", "30"}}}}};
    t.deleted = {11};
    // Pushed out of id order, with 42 twice and 100, which no part stores. This lets the tests
    // check that order, duplicates and unknown ids are handled.
    for (uint64_t id : {42, 7, 100, 9, 11, 42}) candidates_.push(id, static_cast<float>(id) / 10);
  }

  testing::FakeEngine engine_;
  core::CandidateSet candidates_;
};

// id always compares as the integer row id, despite the Text declaration and the stored 999. So
// '042' equals 42, and both copies of 42 keep their score.
TEST_F(FilterCandidates, IdIsTheRowIdTypedInt) {
  for (const char* predicate : {"id = 42", "id = '042'", "id IN (41, 42)", "id > 41"}) {
    // A fresh copy for each predicate, since filtering edits the set in place.
    core::CandidateSet c = candidates_;
    ASSERT_TRUE(filter_candidates_by_where(engine_.source(), "docs", parse_where(predicate), c, kNow));
    EXPECT_EQ(c.ids, (std::vector<uint64_t>{42, 42})) << predicate;
    EXPECT_EQ(c.scores, (std::vector<float>{4.2f, 4.2f})) << predicate;
  }
}

TEST_F(FilterCandidates, DropsMissingDocumentsKeepsOrderAndScores) {
  // 100 was never stored and 11 is deleted: dropped although the predicate holds for any map.
  ASSERT_TRUE(filter_candidates_by_where(engine_.source(), "docs", parse_where("price NOT LIKE 'zzz' OR price != 1"),
                                         candidates_, kNow));
  // Survivors keep the input order 42, 7, 42 with their own scores; the duplicate 42 is not
  // merged.
  EXPECT_EQ(candidates_.ids, (std::vector<uint64_t>{42, 7, 42}));
  EXPECT_EQ(candidates_.scores, (std::vector<float>{4.2f, 0.7f, 4.2f}));
  core::CandidateSet c;
  for (uint64_t id : {7, 9, 42}) c.push(id, 1.0f);
  // 9 stores no price, so it fails the AND. 7 (price 5) and 42 (price 20) pass.
  ASSERT_TRUE(filter_candidates_by_where(engine_.source(), "docs", parse_where("price >= 5 AND price < 21"), c, kNow));
  EXPECT_EQ(c.ids, (std::vector<uint64_t>{7, 42}));
}

// A fetch error comes back with its message, and the candidate set is left unchanged. An empty set
// succeeds without fetching anything, so the fetch count stays 0.
TEST_F(FilterCandidates, FetchFailureLeavesCandidatesAndEmptyListReadsNothing) {
  engine_.fetch_error = "segment unreadable";
  const core::CandidateSet before = candidates_;
  const Status status = filter_candidates_by_where(engine_.source(), "docs", parse_where("price > 1"), candidates_, kNow);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "segment unreadable");
  EXPECT_EQ(candidates_.ids, before.ids);
  core::CandidateSet empty;
  ASSERT_TRUE(filter_candidates_by_where(engine_.source(), "docs", parse_where("price > 1"), empty, kNow));
  EXPECT_EQ(engine_.fetches.load(), 0);
}

}  // namespace
}  // namespace nyvalo::engine::metadata_filter
