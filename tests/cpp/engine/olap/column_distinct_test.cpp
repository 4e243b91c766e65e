// The first row of each SELECT DISTINCT key tuple over functions of a column's value, worked out
// as the rows show the column's codes, against the tuples of texts worked out row by row: alone,
// beside a plain column, with a stop after a few tuples (which works out only the codes the rows
// before it show), and over tuples too many to index directly.
#include "engine/olap/column_distinct.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "sql/parser.h"

namespace nyvalo::engine::olap {
namespace {

constexpr size_t kRows = 20000;

// The select list's one expression over the field n, compiled.
scalar::CompiledExpr compiled(const std::string& text) {
  auto stmts = sql::parser::parse("SELECT " + text + " FROM t");
  EXPECT_TRUE(stmts) << text;
  const auto& select = std::get<sql::Stmt::Select>(stmts->front().node);
  scalar::FieldSlots slots;
  return scalar::compile_expr(std::get<sql::SelectExpr::Expression>(select.select_list.front().node).expr, {},
                              slots);
}

class ColumnDistinctTest : public ::testing::Test {
 protected:
  // n: the row's number (each value on one row), missing on every 50th; cat: one of three words.
  // Every 7th row is deleted.
  void SetUp() override {
    for (size_t i = 0; i < kRows; ++i) {
      ids_.push_back(1000 + i);
      live_.push_back(i % 7 == 3 ? 0 : 1);
      n_.rows.push_back(i % 50 == 1 ? 0 : n_.intern(std::to_string(i)));
      cat_.rows.push_back(cat_.intern("c" + std::to_string(i % 3)));
    }
    scan_.ids = ids_;
    scan_.live = live_;
    scan_.ascending = true;
  }

  // Checks first_rows_by_key against the tuples of texts read row by row, the key items being
  // functions of n or (null) cat's own codes; returns the derived keys.
  std::vector<DerivedKey> check(const std::vector<const char*>& items, uint64_t stop_after) {
    std::vector<scalar::CompiledExpr> exprs;
    for (const char* item : items) exprs.push_back(item == nullptr ? scalar::CompiledExpr() : compiled(item));
    std::vector<DerivedKey> derived(items.size());
    DistinctPart part;
    part.scan = &scan_;
    part.stop_after = stop_after;
    for (size_t k = 0; k < items.size(); ++k) {
      if (items[k] == nullptr) {
        part.keys.push_back({&cat_});
      } else {
        start_derived_key(derived[k], exprs[k], n_, 0);
        part.keys.push_back({&n_, &derived[k]});
      }
    }
    const std::optional<std::vector<uint32_t>> firsts = first_rows_by_key(part);
    EXPECT_TRUE(firsts);
    if (!firsts) return derived;

    // The live rows' first slot of each tuple of texts, in slot order.
    std::map<std::vector<std::string>, uint32_t> seen;
    std::vector<uint32_t> expected;
    for (uint32_t slot = 0; slot < kRows; ++slot) {
      if (live_[slot] == 0) continue;
      std::vector<std::string> texts;
      const std::optional<std::string_view> value = n_.at(slot);
      scalar::FieldRow row;
      row.fields = std::span<const std::optional<std::string_view>>(&value, 1);
      for (size_t k = 0; k < items.size(); ++k) {
        std::string text;
        if (items[k] == nullptr) {
          text = cat_.value(cat_.rows[slot]);
        } else {
          scalar::eval_compiled(exprs[k], row, 0).append_string(text);
        }
        texts.push_back(std::move(text));
      }
      if (seen.emplace(texts, slot).second) expected.push_back(slot);
    }
    std::vector<uint32_t> got = *firsts;
    std::sort(got.begin(), got.end());
    if (stop_after == 0) {
      EXPECT_EQ(got, expected);
    } else {
      // The first tuples' rows, and only first rows besides.
      for (size_t i = 0; i < stop_after; ++i) EXPECT_TRUE(std::binary_search(got.begin(), got.end(), expected[i])) << i;
      for (const uint32_t slot : got) EXPECT_TRUE(std::binary_search(expected.begin(), expected.end(), slot)) << slot;
    }
    return derived;
  }

  std::vector<uint64_t> ids_;
  std::vector<uint8_t> live_;
  index::TextColumn n_;
  index::TextColumn cat_;
  ColumnScan scan_;
};

TEST_F(ColumnDistinctTest, FunctionsAloneAndBesideAColumn) {
  check({"mod(n, 7)"}, 0);
  check({nullptr, "mod(n, 7)"}, 0);
  check({"substr(n, 1, 2)", nullptr}, 4);
}

TEST_F(ColumnDistinctTest, AStopWorksOutOnlyTheCodesItsRowsShow) {
  // The first function has a text per value of n; beside cat or another function of n, the
  // tuples counted by n's codes are more than can be indexed directly.
  const std::pair<std::vector<const char*>, uint64_t> cases[] = {
      {{"abs(n)"}, 3}, {{"substr(n, 2, 3)"}, 50}, {{"abs(n)", nullptr}, 6}, {{"abs(n)", "mod(n, 1000)"}, 10}};
  for (const auto& [items, stop] : cases) {
    const std::vector<DerivedKey> derived = check(items, stop);
    EXPECT_LT(derived[0].codes.size() - derived[0].unseen, 1000u) << items[0];
  }
}

TEST_F(ColumnDistinctTest, TuplesTooManyToIndexDirectly) {
  // Counted by n's codes the tuples are too many, worked out few; a text per row beside cat
  // passes from a table to a map midway; beside a function of n and cat, a map from the start.
  check({"mod(n, 7)", "mod(n, 11)", "length(n)"}, 0);
  check({"abs(n)", nullptr}, 0);
  check({"abs(n)", "mod(n, 1000)", nullptr}, 0);
}

}  // namespace
}  // namespace nyvalo::engine::olap
