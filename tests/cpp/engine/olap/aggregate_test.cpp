// The aggregate path over an in-memory fake engine: the counting shortcut, grouping and keys,
// accumulators, value names, HAVING, key order and paging, the search restriction, messages, the
// merge of parallel parts, and the same answers on a typed segment read back from disk.
#include "engine/olap/aggregate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <unistd.h>

#include "engine/expr/fake_table_source.h"
#include "storage/columnar/scan.h"
#include "storage/columnar/writer.h"
#include "base/scratch_dir.h"

namespace nyvalo::engine::olap {
namespace {

using core::ColumnType;
using engine::testing::FakeEngine;
using engine::testing::parse_select;

// Every statement runs at this one fixed instant, so functions of the current time, such as age(d)
// below, give the same answers on each run.
constexpr int64_t kNow = 1'700'000'000'000;

// Every helper below goes through here: it parses the SQL with parse_select and aggregates over
// the fake engine's source at kNow.
Result<AggregateTable> run(const FakeEngine& engine, const std::string& sql) {
  return run_aggregate_at(engine.source(), parse_select(sql), kNow);
}

// Returns a placeholder text when the statement succeeds, so the caller's comparison of messages
// fails visibly instead of reading error() from a value.
std::string error_of(const FakeEngine& engine, const std::string& sql) {
  auto result = run(engine, sql);
  EXPECT_FALSE(result.has_value()) << sql;
  return result ? std::string("<no error>") : result.error().message;
}

// On failure it records the message and returns an empty table, so later checks fail instead of
// dereferencing a missing value.
AggregateTable run_ok(const FakeEngine& engine, const std::string& sql) {
  auto result = run(engine, sql);
  EXPECT_TRUE(result.has_value()) << sql << ": " << (result ? "" : result.error().message);
  return result.value_or(AggregateTable{});
}

// Each test gets a fresh FakeEngine with table t set up in SetUp.
class Aggregates : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& t = engine_.table("t");
    // Only n and flag are typed. Row 1's n is "1.5" under an Int type, and the prices include the
    // unreadable "abc" and "x" and the padded " 7 ". Row 3 has no region and row 7 has no price.
    t.types = {{"n", ColumnType::Int}, {"flag", ColumnType::Bool}};
    // Two parts, as two segments.
    t.parts = {
        {{1, {{"category", "books"}, {"region", "eu"}, {"price", "10"}, {"n", "1.5"}}},
         {2, {{"category", "books"}, {"region", "us"}, {"price", "abc"}, {"flag", "yes"}}},
         {3, {{"category", "books"}, {"price", "2.5"}, {"n", "4"}}}},
        {{4, {{"category", "games"}, {"region", "eu"}, {"price", "x"}}},
         {5, {{"category", "toys"}, {"price", " 7 "}, {"flag", "no"}}},
         {7, {{"category", "games"}, {"region", "eu"}}}},
    };
  }

  FakeEngine engine_;
};

// Bare COUNT(*) with no WHERE or GROUP BY answers from the stored count: six rows across both
// parts, with scans left at zero.
TEST_F(Aggregates, CountShortcutAndScan) {
  const AggregateTable all = run_ok(engine_, "SELECT COUNT(*) FROM t");
  EXPECT_EQ(all.group_columns, std::vector<std::string>{"_all"});
  EXPECT_EQ(all.group_keys, std::vector<std::string>{"_all"});
  EXPECT_EQ(all.value_columns, std::vector<std::string>{"count"});
  EXPECT_EQ(all.values, (std::vector<std::vector<double>>{{6.0}}));
  EXPECT_EQ(engine_.scans.load(), 0);  // from the stored count, no row read

  // COUNT(price) also gives 6 although row 7 has no price, so a column count here equals the row
  // count.
  const AggregateTable both = run_ok(engine_, "SELECT COUNT(*), COUNT(price) AS p FROM t");
  EXPECT_EQ(both.value_columns, (std::vector<std::string>{"count", "p"}));
  EXPECT_EQ(both.values, (std::vector<std::vector<double>>{{6.0, 6.0}}));

  // An unknown table is no error: it gives the single "_all" group with a count of 0.
  const AggregateTable unknown = run_ok(engine_, "SELECT COUNT(*) FROM nosuch");
  EXPECT_EQ(unknown.group_keys, std::vector<std::string>{"_all"});
  EXPECT_EQ(unknown.values, (std::vector<std::vector<double>>{{0.0}}));

  // A WHERE that matches nothing gives no group at all, unlike the unknown table above, yet it
  // still names the "_all" group column.
  const AggregateTable none = run_ok(engine_, "SELECT COUNT(*) FROM t WHERE category = 'none'");
  EXPECT_TRUE(none.group_keys.empty());
  EXPECT_TRUE(none.values.empty());
  EXPECT_EQ(none.group_columns, std::vector<std::string>{"_all"});

  // The id literal '007' reads as the number 7, so together with id 1 the count is 2.
  EXPECT_EQ(run_ok(engine_, "SELECT COUNT(*) FROM t WHERE id = 7").values,
            (std::vector<std::vector<double>>{{1.0}}));
  EXPECT_EQ(run_ok(engine_, "SELECT COUNT(*) FROM t WHERE id = '007' OR id = 1").values,
            (std::vector<std::vector<double>>{{2.0}}));
}

// JOIN keeps a row once when the joined table's live rows hold its value (a deleted row's value
// is no key); counting and grouping see only the kept rows. The left column is the metadata field
// of that name, also when it is "id" and the WHERE reads the row id.
TEST_F(Aggregates, JoinCountsTheJoinedRows) {
  // Table k's live cat values are books and toys; the games row, 13, is deleted, so t's games rows
  // 4 and 7 drop out, leaving rows 1, 2, 3 and 5.
  auto& k = engine_.table("k");
  k.parts = {{{10, {{"cat", "books"}, {"reg", "eu"}}}, {11, {{"cat", "books"}}}},
             {{12, {{"cat", "toys"}, {"reg", "us"}, {"id", "3"}}}, {13, {{"cat", "games"}, {"id", "5"}}}}};
  k.deleted = {13};
  EXPECT_EQ(run_ok(engine_, "SELECT COUNT(*) FROM t JOIN k ON t.category = k.cat").values,
            (std::vector<std::vector<double>>{{4.0}}));
  const AggregateTable groups =
      run_ok(engine_, "SELECT category, COUNT(*), SUM(price) FROM t JOIN k ON t.category = k.cat GROUP BY category");
  EXPECT_EQ(groups.group_keys, (std::vector<std::string>{"books", "toys"}));
  EXPECT_EQ(groups.values, (std::vector<std::vector<double>>{{3.0, 12.5}, {1.0, 7.0}}));
  // k's reg values eu and us match t's rows 1, 4, 7 (eu) and 2 (us); the WHERE on the row id then
  // drops row 1, leaving 3.
  EXPECT_EQ(run_ok(engine_, "SELECT COUNT(*) FROM t JOIN k ON t.region = k.reg WHERE id > 1").values,
            (std::vector<std::vector<double>>{{3.0}}));
  // Only row 1 now has an "id" metadata field, "3", which matches live row 12's id. The WHERE
  // reads row 1's row id, 1 < 3, so the count is 1.
  engine_.table("t").parts[0][0].second["id"] = "3";  // row 1 holds a metadata field "id"
  EXPECT_EQ(run_ok(engine_, "SELECT COUNT(*) FROM t JOIN k ON t.id = k.id WHERE id < 3").values,
            (std::vector<std::vector<double>>{{1.0}}));
  // A join that keeps no row gives no group at all, whether the joined table is unknown or no
  // value matches.
  EXPECT_TRUE(run_ok(engine_, "SELECT COUNT(*) FROM t JOIN nosuch ON t.category = nosuch.cat").values.empty());
  EXPECT_TRUE(run_ok(engine_, "SELECT COUNT(*) FROM t JOIN k ON t.price = k.cat").values.empty());
}

// The stored count agrees with a scan once deletions are in: DELETE tombstones only ids the table
// holds, so deleting an absent id changes neither.
TEST_F(Aggregates, CountShortcutMatchesScanAfterDeletes) {
  // Five rows with no metadata, as the only rows of table five.
  auto& t = engine_.table("five");
  t.parts = {{{1, {}}, {2, {}}, {3, {}}, {4, {}}, {5, {}}}};
  // DELETE ... WHERE id = 999: nothing held, nothing tombstoned.
  EXPECT_EQ(run_ok(engine_, "SELECT COUNT(*) FROM five").values, (std::vector<std::vector<double>>{{5.0}}));
  EXPECT_EQ(run_ok(engine_, "SELECT COUNT(*) FROM five WHERE id >= 0").values,
            (std::vector<std::vector<double>>{{5.0}}));
  // A tombstone on id 2 lowers both the stored count and the scanned count to 4.
  t.deleted = {2};
  EXPECT_EQ(run_ok(engine_, "SELECT COUNT(*) FROM five").values, (std::vector<std::vector<double>>{{4.0}}));
  EXPECT_EQ(run_ok(engine_, "SELECT COUNT(*) FROM five WHERE id >= 0").values,
            (std::vector<std::vector<double>>{{4.0}}));
}

// A missing GROUP BY allows only COUNT(*), and a GROUP BY needs an aggregate.
TEST_F(Aggregates, Messages) {
  EXPECT_EQ(error_of(engine_, "SELECT SUM(price) FROM t"),
            "analytics SELECT without GROUP BY supports only COUNT(*)");
  EXPECT_EQ(error_of(engine_, "SELECT category FROM t GROUP BY category"),
            "analytics SELECT requires at least one aggregate expression");
  // The WHERE forces a scan past the stored count, so the scan error reaches the caller word for
  // word; a search error does the same for SPARSE SEARCH.
  engine_.scan_error = "cannot read seg_00001.parquet";
  EXPECT_EQ(error_of(engine_, "SELECT COUNT(*) FROM t WHERE price > 1"), "cannot read seg_00001.parquet");
  engine_.search_error = "no such index";
  EXPECT_EQ(error_of(engine_, "SELECT COUNT(*) FROM t SPARSE SEARCH text bm25('x')"), "no such index");
}

TEST_F(Aggregates, GroupsAccumulatorsAndNames) {
  // Each output's name comes from its alias, or else from the function and column.
  const AggregateTable r = run_ok(
      engine_,
      "SELECT category, COUNT(*), COUNT(price) AS priced, SUM(price) AS total, AVG(price), MIN(price), "
      "MAX(price), SUM(n), SUM(flag) FROM t GROUP BY category");
  EXPECT_EQ(r.group_columns, std::vector<std::string>{"category"});
  // An unaliased COUNT(*) is named "count", and the other aggregates take the lower-case function,
  // an underscore and the column text.
  EXPECT_EQ(r.value_columns, (std::vector<std::string>{"count", "priced", "total", "avg_price", "min_price",
                                                       "max_price", "sum_n", "sum_flag"}));
  // Outputs are keyed by name: two of one name are refused.
  EXPECT_EQ(error_of(engine_, "SELECT category, COUNT(*), COUNT(price) FROM t GROUP BY category"),
            "output column count is named twice");
  // Groups come out in ascending key order. For books, the AVG of 6.25 is 12.5 divided by the two
  // readable prices, not by the row count of 3.
  EXPECT_EQ(r.group_keys, (std::vector<std::string>{"books", "games", "toys"}));
  // books: prices 10, abc, 2.5; n: "1.5" (text of an int column reads as a number) and 4.
  EXPECT_EQ(r.values[0], (std::vector<double>{3, 3, 12.5, 6.25, 2.5, 10, 5.5, 1}));
  // games: no readable price.
  EXPECT_EQ(r.values[1], (std::vector<double>{2, 2, 0, 0, 0, 0, 0, 0}));
  // For toys, the padded " 7 " reads as 7 for every price accumulator. Its flag "no" adds 0 to
  // SUM(flag), where books' "yes" added 1.
  EXPECT_EQ(r.values[2], (std::vector<double>{1, 1, 7, 7, 7, 7, 0, 0}));

  // The key columns join with "|", a missing region shows as "_null", and the joined keys sort as
  // whole strings.
  const AggregateTable two = run_ok(engine_, "SELECT category, region, COUNT(*) FROM t GROUP BY category, region");
  EXPECT_EQ(two.group_columns, (std::vector<std::string>{"category", "region"}));
  EXPECT_EQ(two.group_keys,
            (std::vector<std::string>{"books|_null", "books|eu", "books|us", "games|eu", "toys|_null"}));

  // Expression keys are named by their text, and a plain GROUP BY id reads the row id.
  const AggregateTable by_func =
      run_ok(engine_, "SELECT upper(category), SUM(round(price)) FROM t GROUP BY upper(category), id");
  EXPECT_EQ(by_func.group_columns, (std::vector<std::string>{"upper(category)", "id"}));
  EXPECT_EQ(by_func.value_columns, std::vector<std::string>{"sum_round(price)"});
  EXPECT_EQ(by_func.group_keys, (std::vector<std::string>{"BOOKS|1", "BOOKS|2", "BOOKS|3", "GAMES|4", "GAMES|7",
                                                          "TOYS|5"}));
  // The third key is BOOKS|3, the row with price 2.5.
  EXPECT_EQ(by_func.values[2], std::vector<double>{3.0});  // round(2.5) = 3

  // The missing region gives "_null", which sorts before "e" and "u" because '_' (95) is below 'e'
  // (101).
  const AggregateTable null_key = run_ok(engine_, "SELECT COUNT(*) FROM t GROUP BY substr(region, 1, 1)");
  EXPECT_EQ(null_key.group_keys, (std::vector<std::string>{"_null", "e", "u"}));
}

// Both spellings of NaN are skipped by MIN and MAX, leaving -1 and 3, while COUNT(*) still counts
// all 4 rows. Grouping by the missing column g gives the single "_null" key.
TEST_F(Aggregates, MinMaxSkipNaN) {
  engine_.table("m").parts = {{{1, {{"v", "nan"}}}, {2, {{"v", "3"}}}, {3, {{"v", "NaN"}}}, {4, {{"v", "-1"}}}}};
  const AggregateTable r = run_ok(engine_, "SELECT g, MIN(v), MAX(v), COUNT(*) FROM m GROUP BY g");
  EXPECT_EQ(r.group_keys, std::vector<std::string>{"_null"});
  EXPECT_EQ(r.values[0], (std::vector<double>{-1, 3, 4}));
  // When every value is NaN, MIN yields NaN rather than the 0 that games got above for having no
  // readable price.
  engine_.table("only_nan").parts = {{{1, {{"v", "nan"}}}}};
  const AggregateTable n = run_ok(engine_, "SELECT MIN(v) FROM only_nan GROUP BY g");
  EXPECT_TRUE(std::isnan(n.values[0][0]));
}

// The tuples ("x|y", "z") and ("x", "y|z") both join to "x|y|z", so the two rows fall into one
// group with a count of 2.
TEST_F(Aggregates, KeysJoinWithoutEscaping) {
  engine_.table("pipes").parts = {{{1, {{"a", "x|y"}, {"b", "z"}}}, {2, {{"a", "x"}, {"b", "y|z"}}}}};
  const AggregateTable r = run_ok(engine_, "SELECT COUNT(*) FROM pipes GROUP BY a, b");
  EXPECT_EQ(r.group_keys, std::vector<std::string>{"x|y|z"});
  EXPECT_EQ(r.values, (std::vector<std::vector<double>>{{2.0}}));
}

TEST_F(Aggregates, Having) {
  struct Case {
    std::string having;
    std::vector<std::string> keys;
  };
  // The groups are books (count 3, total 12.5), games (2, 0) and toys (1, 7). BETWEEN 'x' AND 8
  // reads as 0 to 8, which keeps games and toys.
  const std::vector<Case> cases = {
      {"count > 2", {"books"}},
      {"count >= 2", {"books", "games"}},
      {"count = 2", {"games"}},
      {"count != 2", {"books", "toys"}},
      {"total = 12.5", {"books"}},
      {"total <= 'abc'", {"games"}},  // an unreadable literal reads as 0
      {"category = 'books'", {"books"}},
      {"category != 'books'", {"games", "toys"}},
      {"category > 'a'", {}},
      {"category IN ('toys', 'games')", {"games", "toys"}},
      {"category LIKE '%s'", {"books", "games", "toys"}},
      {"category NOT LIKE 'b%'", {"games", "toys"}},
      {"total BETWEEN 1 AND 10", {"toys"}},
      {"total NOT BETWEEN 1 AND 10", {"books", "games"}},
      {"total BETWEEN 'x' AND 8", {"games", "toys"}},
      {"region = 'eu'", {}},  // not the first GROUP BY name
      {"length(category) > 2", {}},
      {"count > 1 AND total > 1", {"books"}},
      {"count > 2 OR total = 7", {"books", "toys"}},
  };
  // Each case runs the same query. The row count of values must match the kept keys, so HAVING
  // drops a group's values together with its key.
  for (const auto& c : cases) {
    const AggregateTable r = run_ok(
        engine_, "SELECT category, COUNT(*), SUM(price) AS total FROM t GROUP BY category HAVING " + c.having);
    EXPECT_EQ(r.group_keys, c.keys) << c.having;
    EXPECT_EQ(r.values.size(), c.keys.size()) << c.having;
  }
  // With two GROUP BY columns the first name tests the whole key; two outputs of one name are refused.
  EXPECT_EQ(run_ok(engine_, "SELECT COUNT(*) FROM t GROUP BY category, region HAVING category = 'books|eu'").group_keys,
            std::vector<std::string>{"books|eu"});
  // Duplicate aliases are refused even when HAVING names that alias.
  EXPECT_EQ(error_of(engine_, "SELECT COUNT(*) AS v, SUM(price) AS v FROM t GROUP BY category HAVING v > 7"),
            "output column v is named twice");
}

TEST_F(Aggregates, OrderLimitAndOffset) {
  auto& t = engine_.table("many");
  t.parts.resize(3);
  // Ids 0 to 24 get the keys k24 down to k00, one row each, spread round robin over three parts.
  for (uint64_t id = 0; id < 25; ++id) {
    char key[8];
    std::snprintf(key, sizeof key, "k%02u", static_cast<unsigned>(24 - id));
    t.parts[id % 3].push_back({id, {{"g", key}}});
  }
  // Without LIMIT, only the first 20 groups in ascending order come back, k00 through k19; LIMIT 0
  // lifts that cap and returns all 25.
  const AggregateTable def = run_ok(engine_, "SELECT g, COUNT(*) FROM many GROUP BY g");
  ASSERT_EQ(def.group_keys.size(), 20u);
  EXPECT_EQ(def.group_keys.front(), "k00");
  EXPECT_EQ(def.group_keys.back(), "k19");
  EXPECT_EQ(run_ok(engine_, "SELECT g, COUNT(*) FROM many GROUP BY g LIMIT 0").group_keys.size(), 25u);
  const AggregateTable page = run_ok(engine_, "SELECT g, COUNT(*) FROM many GROUP BY g ORDER BY g DESC LIMIT 2 OFFSET 3");
  EXPECT_EQ(page.group_keys, (std::vector<std::string>{"k03", "k04"}));
  // An offset past the 25 groups gives no group rather than an error.
  EXPECT_TRUE(run_ok(engine_, "SELECT g, COUNT(*) FROM many GROUP BY g OFFSET 30").group_keys.empty());
}

TEST_F(Aggregates, SearchRestriction) {
  // Hit 999 is no row of t, so it counts nowhere. Of the remaining hits, row 4's price "x" fails
  // price > 5, while rows 1 (10) and 5 (7) pass.
  engine_.search_hits = {1, 4, 5, 999};
  const AggregateTable r =
      run_ok(engine_, "SELECT category, COUNT(*) FROM t SPARSE SEARCH text bm25('q') WHERE price > 5 GROUP BY category "
                      "HAVING count > 0 LIMIT 5");
  EXPECT_EQ(r.group_keys, (std::vector<std::string>{"books", "toys"}));  // 4 fails the WHERE
  // The search runs once, on a copy of the statement reduced to the id column: grouping and HAVING
  // are removed, while the WHERE, LIMIT 5 and sparse text are kept.
  ASSERT_EQ(engine_.searches.size(), 1u);
  const sql::SelectStmt& copy = engine_.searches[0];
  ASSERT_EQ(copy.select_list.size(), 1u);
  EXPECT_EQ(std::get<sql::SelectExpr::Column>(copy.select_list[0].node).name, "id");
  EXPECT_TRUE(copy.group_by.empty());
  EXPECT_TRUE(copy.group_by_exprs.empty());
  EXPECT_FALSE(copy.having);
  EXPECT_TRUE(copy.where_clause);
  EXPECT_EQ(copy.limit, 5u);
  EXPECT_EQ(copy.sparse_query, "q");

  // A hybrid search keeps only its sparse part; an empty sparse text keeps the vector.
  run_ok(engine_, "SELECT COUNT(*) FROM t SPARSE SEARCH text bm25('q') VECTOR SEARCH embedding ANN([0.1, 0.2])");
  // With a non-empty sparse text, the copy drops the vector search and its literal.
  EXPECT_FALSE(engine_.searches.back().vector_search);
  EXPECT_FALSE(engine_.searches.back().vector_literal);
  run_ok(engine_, "SELECT COUNT(*) FROM t SPARSE SEARCH text bm25('') VECTOR SEARCH embedding ANN([0.1, 0.2])");
  EXPECT_TRUE(engine_.searches.back().vector_literal);

  // Without WHERE and GROUP BY a search still scans (no shortcut); no hits, no group.
  EXPECT_EQ(run_ok(engine_, "SELECT COUNT(*) FROM t SPARSE SEARCH text bm25('q')").values,
            (std::vector<std::vector<double>>{{3.0}}));
  // With hits 1, 4 and 5 live in t the count above is 3.
  engine_.search_hits.clear();
  EXPECT_TRUE(run_ok(engine_, "SELECT COUNT(*) FROM t SPARSE SEARCH text bm25('q')").group_keys.empty());
}

// Parts are aggregated in parallel and merged in part order: the answer is the one of a single part.
TEST_F(Aggregates, PartsMergeDeterministically) {
  // Both engines hold the same 4000 rows: one engine in a single part, the other split over 16
  // parts by id % 16.
  FakeEngine one;
  FakeEngine many;
  auto& single = one.table("p");
  auto& split = many.table("p");
  single.parts.resize(1);
  split.parts.resize(16);
  for (uint64_t id = 0; id < 4000; ++id) {
    // The value v is an integer from 0 to 100, so every sum is exact; every 11th id lacks v.
    olap::MetadataMap row = {{"g", std::to_string(id % 7)}, {"v", std::to_string((id * 37) % 101)}};
    if (id % 11 == 0) row.erase("v");
    single.parts[0].push_back({id, row});
    split.parts[id % 16].push_back({id, row});
  }
  const std::string sql = "SELECT g, COUNT(*), SUM(v), AVG(v), MIN(v), MAX(v) FROM p WHERE v != 5 GROUP BY g";
  const AggregateTable a = run_ok(one, sql);
  const AggregateTable b = run_ok(many, sql);
  EXPECT_EQ(a, b);  // integer-valued sums are exact in either order
  // Repeated runs on the split engine give the same table, so the merged result does not vary
  // between runs.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run_ok(many, sql), b);
}

// The alias wins over the generated name, COUNT ignores its column, and an aggregate with no
// column gets "sum_value".
TEST(AggregateHelpers, NamesKeysAndFieldValues) {
  const sql::Expr price{sql::Expr::Column{"price"}};
  EXPECT_EQ(agg_value_name({std::nullopt, price, sql::AggFunc::Max}), "max_price");
  EXPECT_EQ(agg_value_name({std::nullopt, price, sql::AggFunc::Count}), "count");
  EXPECT_EQ(agg_value_name({std::nullopt, std::nullopt, sql::AggFunc::Sum}), "sum_value");
  EXPECT_EQ(agg_value_name({"total", price, sql::AggFunc::Sum}), "total");
  const MetadataMap metadata = {{"id", "5"}, {"Name", "x"}};
  // The field "ID" matches the row id 9 regardless of case, even though the metadata holds "id" =
  // "5". Other fields match case-sensitively, so "name" misses "Name" and gives "_null".
  EXPECT_EQ(metadata_field_value("ID", 9, metadata), "9");
  EXPECT_EQ(metadata_field_value("Name", 9, metadata), "x");
  EXPECT_EQ(metadata_field_value("name", 9, metadata), "_null");
  const scalar::RowContext row{std::nullopt, metadata, 9, std::nullopt};
  // With no group columns the key is "_all".
  EXPECT_EQ(group_key_eval({}, {}, row, {}, kNow), "_all");
  const std::vector<std::string> names = {"id", "lower(name)"};
  const std::vector<std::optional<sql::Expr>> exprs = {
      std::nullopt, sql::Expr{sql::Expr::Func{"lower", {sql::Expr{sql::Expr::Column{"Name"}}}}}};
  // The id comes from the row id 9, and lower(Name) from the metadata "x"; the parts join with
  // "|".
  EXPECT_EQ(group_key_eval(names, exprs, row, {}, kNow), "9|x");
}

// Rows written to a typed segment come back with dates and timestamps in their calendar texts;
// WHERE, GROUP BY keys and date functions answer the same before and after.
TEST(AggregateReadBack, TypedSegmentGivesTheSameAnswers) {
  const nyvalo::testing::ScratchDir scratch_dir("nyvalo_olap");
  const auto dir = scratch_dir.path();
  std::filesystem::create_directories(dir);
  const storage::columnar::ColumnTypes column_types = {
      {"d", core::ColumnTypeSpec{ColumnType::Date, std::nullopt}},
      {"ts", core::ColumnTypeSpec{ColumnType::Timestamp, std::nullopt}},
      {"price", core::ColumnTypeSpec{ColumnType::Float, std::nullopt}}};
  std::vector<storage::columnar::ColumnarDoc> docs;
  const char* dates[] = {"2024-01-15", "2024-01-31", "2024-02-29", "2023-12-31", "1969-12-31"};
  // The stamps mix forms: a Z suffix with milliseconds, a space separator with no seconds, and one
  // just before 1970.
  const char* stamps[] = {"2024-01-15T10:30:00", "2024-01-31T23:59:59.250Z", "2024-02-29 00:00",
                          "2023-12-31T12:00:00", "1969-12-31T23:59:59.999"};
  for (uint64_t i = 0; i < 5; ++i) {
    docs.push_back({i + 1, "doc", {{"d", dates[i]}, {"ts", stamps[i]}, {"price", std::to_string(i * 10)}}, std::nullopt});
  }
  const auto path = dir / "seg_00001.parquet";
  ASSERT_TRUE(storage::columnar::writer::write_segment(path, docs, false, column_types));
  std::vector<std::pair<uint64_t, olap::MetadataMap>> read_back;
  ASSERT_TRUE(storage::columnar::reader::scan_segment_id_metadata(
      path, column_types, [&](uint64_t id, const olap::MetadataMap& m) { read_back.push_back({id, m}); }));
  // The directory is removed right after reading, so the rest of the test uses only the rows held
  // in read_back.
  std::filesystem::remove_all(dir);
  ASSERT_EQ(read_back.size(), 5u);
  EXPECT_EQ(read_back[0].second.at("d"), "2024-01-15");
  // The Z suffix is gone from the text read back, while the milliseconds remain.
  EXPECT_EQ(read_back[1].second.at("ts"), "2024-01-31T23:59:59.250");

  FakeEngine before;
  FakeEngine after;
  // Both engines get the same column types, so any difference between their answers comes only
  // from the row texts.
  for (FakeEngine* e : {&before, &after}) {
    e->table("t").types = {{"d", ColumnType::Date}, {"ts", ColumnType::Timestamp}, {"price", ColumnType::Float}};
  }
  before.table("t").parts.resize(1);
  for (const auto& doc : docs) before.table("t").parts[0].push_back({doc.id, doc.metadata});
  // The read-back rows form the single part of the after engine.
  after.table("t").parts = {read_back};

  const char* statements[] = {
      "SELECT COUNT(*) FROM t WHERE d = '2024-01-15'",
      "SELECT COUNT(*) FROM t WHERE d BETWEEN '2024-01-01' AND '2024-01-31'",
      "SELECT COUNT(*) FROM t WHERE d IN ('2024-02-29', '1969-12-31')",
      "SELECT COUNT(*) FROM t WHERE d < '2024-01-01'",
      "SELECT COUNT(*) FROM t WHERE ts >= '2024-01-31T23:59:59.250'",
      "SELECT COUNT(*) FROM t WHERE ts < '1970-01-01'",
      "SELECT COUNT(*) FROM t WHERE extract('month', d) = 1",
      "SELECT COUNT(*) FROM t WHERE extract('epoch', ts) < 1600000000",
      "SELECT COUNT(*) FROM t WHERE age(d) > 0",
      "SELECT COUNT(*) FROM t GROUP BY date_trunc('month', d) LIMIT 0",
      "SELECT SUM(price) FROM t GROUP BY date_trunc('hour', ts), extract('year', d) LIMIT 0",
      "SELECT MAX(price) FROM t GROUP BY extract('second', ts) LIMIT 0",
  };
  // Each statement must give at least one group and the same table from both engines. LIMIT 0 on
  // the grouped statements returns every group.
  for (const char* sql : statements) {
    const AggregateTable a = run_ok(before, sql);
    EXPECT_FALSE(a.group_keys.empty()) << sql;
    EXPECT_EQ(a, run_ok(after, sql)) << sql;
  }
  // Month keys are midnight timestamp texts. The five dates give four keys because two fall in
  // January 2024, and 1969-12-31 truncates to 1969-12-01.
  const AggregateTable months = run_ok(after, "SELECT COUNT(*) FROM t GROUP BY date_trunc('month', d)");
  EXPECT_EQ(months.group_keys, (std::vector<std::string>{"1969-12-01T00:00:00", "2023-12-01T00:00:00",
                                                          "2024-01-01T00:00:00", "2024-02-01T00:00:00"}));
}

}  // namespace
}  // namespace nyvalo::engine::olap
