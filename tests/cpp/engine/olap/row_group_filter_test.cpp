// Row-group skipping: a row group is ruled out only when its statistics leave no value that the
// row predicate could pass, and never for what the statistics do not speak for.
#include "engine/olap/row_group_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "sql/parser.h"

namespace nyvalo::engine::olap {
namespace {

using core::ColumnType;
using storage::columnar::ChunkStats;

// One row group of 100 rows: n INT in [10, 20], f FLOAT in [1.5, 2.5], d DATE in
// [2024-01-10, 2024-01-20], cat TEXT in ["b", "d"], ts TIMESTAMP in [0, 1000]; leaf 5 is
// metadata_json. `json_rows` rows hold metadata_json values, `n_nulls` rows have no typed n.
SegmentLayout layout_of(int64_t json_rows, int64_t n_nulls) {
  SegmentLayout layout;
  layout.typed = true;
  layout.id_leaf = 6;
  layout.json_leaf = 5;
  layout.typed_leaves = {{"n", ColumnType::Int, 0},
                         {"f", ColumnType::Float, 1},
                         {"d", ColumnType::Date, 2},
                         {"cat", ColumnType::Text, 3},
                         {"ts", ColumnType::Timestamp, 4}};
  storage::columnar::RowGroupStats group;
  group.rows = 100;
  group.leaves.resize(7);
  const auto integers = [](ChunkStats& leaf, int64_t low, int64_t high) {
    leaf.kind = ChunkStats::Kind::kInteger;
    leaf.low_integer = low;
    leaf.high_integer = high;
    leaf.nulls = 0;
  };
  integers(group.leaves[0], 10, 20);
  group.leaves[0].nulls = n_nulls;
  group.leaves[1].kind = ChunkStats::Kind::kReal;
  group.leaves[1].low_real = 1.5;
  group.leaves[1].high_real = 2.5;
  group.leaves[1].nulls = 0;
  integers(group.leaves[2], 19732, 19742);
  group.leaves[3].kind = ChunkStats::Kind::kBytes;
  group.leaves[3].low_bytes = "b";
  group.leaves[3].high_bytes = "d";
  group.leaves[3].nulls = 0;
  integers(group.leaves[4], 0, 1000);
  group.leaves[5].nulls = 100 - json_rows;
  layout.groups.push_back(group);
  return layout;
}

bool may_pass(const std::string& where, const SegmentLayout& layout) {
  auto parsed = sql::parser::parse("SELECT COUNT(*) FROM t WHERE " + where);
  EXPECT_TRUE(parsed) << where;
  const auto& select = std::get<sql::SelectStmt>(parsed->front().node);
  const scalar::ColumnTypeMap types = {{"n", ColumnType::Int}, {"f", ColumnType::Float}, {"d", ColumnType::Date},
                                       {"cat", ColumnType::Text}, {"ts", ColumnType::Timestamp}};
  scalar::FieldSlots slots;
  const auto compiled = metadata_filter::compile_predicate(*select.where_clause, types, slots);
  return row_group_may_pass(compiled, slots.names, layout, 0);
}

TEST(RowGroupFilter, RulesOutOnlyWhatTheBoundsExclude) {
  struct Case {
    const char* where;
    bool may_pass;
  };
  const Case cases[] = {
      {"n = 10", true},        {"n = 20", true},        {"n = 9", false},         {"n = 21", false},
      {"n < 10", false},       {"n < 11", true},        {"n <= 10", true},        {"n <= 9", false},
      {"n > 20", false},       {"n > 19", true},        {"n >= 20", true},        {"n >= 21", false},
      {"n != 15", true},       {"n = '15.0'", true},    {"n = 'x'", true},        {"n IN (1, 30)", false},
      {"n IN (1, 15)", true},  {"n IN (1, 'x')", true}, {"n BETWEEN 21 AND 30", false},
      {"n BETWEEN 5 AND 10", true},                     {"n NOT BETWEEN 10 AND 20", true},
      {"f > 2.5", false},      {"f >= 2.5", true},      {"f < 1.5", false},       {"f = '1.5'", true},
      {"f = 'nan'", true},     {"d < '2024-01-10'", false},                       {"d <= '2024-01-10'", true},
      {"d = '2024-02-01'", false},                      {"d = 'someday'", true},
      {"cat = 'a'", false},    {"cat = 'b'", true},     {"cat = 'e'", false},     {"cat = 'c'", true},
      {"cat = '5'", true},     {"cat IN ('a', 'z')", false},                      {"cat < 'a'", true},
      {"cat LIKE 'a%'", true}, {"ts > 5000", true},     {"other = 1", true},
      {"n = 1 AND cat = 'c'", false},                   {"n = 1 OR cat = 'c'", true},
      {"n = 1 OR cat = 'a'", false},                    {"(n = 1 OR f > 2) AND d = '2024-01-15'", true},
  };
  const SegmentLayout plain = layout_of(0, 0);
  for (const Case& c : cases) EXPECT_EQ(may_pass(c.where, plain), c.may_pass) << c.where;
}

// With values in metadata_json, an empty typed cell may take its value from there: numbers are
// judged only when the column has no empty cell, text not at all.
TEST(RowGroupFilter, EmptyCellsWithMetadataJsonKeepTheGroup) {
  struct Case {
    int64_t json_rows, n_nulls;
    const char* where;
    bool may_pass;
  };
  const Case cases[] = {
      {0, 5, "n = 1", false},      // empty cells are missing fields: they fail every test
      {40, 0, "n = 1", false},     // every n is typed
      {40, 5, "n = 1", true},      // an empty n may hold 1 in metadata_json
      {40, 0, "cat = 'a'", true},  // a text cell may be unreadable and taken from metadata_json
      {40, 0, "f > 3", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(may_pass(c.where, layout_of(c.json_rows, c.n_nulls)), c.may_pass) << c.where << " " << c.json_rows;
  }
}

}  // namespace
}  // namespace nyvalo::engine::olap
