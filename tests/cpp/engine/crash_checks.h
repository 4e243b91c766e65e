// What every crash test checks once a killed writer's database is opened again, through the engine
// handle as a caller sees it: every acknowledged row is the top dense hit for its own vector (when
// rows have vectors and are searched in memory) and is found by its own word, no acknowledged
// delete comes back from dense, hybrid, BM25 or SQL, and COUNT(*) equals the rows a SELECT
// answers. A table kept in segments that waits for its index build is resumed first.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/text_format.h"
#include "engine/dag_runner.h"
#include "engine/dag_test_util.h"
#include "engine/persist/build_status.h"
#include "engine/persist/table_settings.h"
#include "engine/search/table_search.h"
#include "engine/sql_exec/select.h"
#include "sql/parser.h"

namespace nyvalo::engine::testing {

inline constexpr size_t kCrashDim = 8;

// The unit vector of a row: drawn from the id alone, so no two rows share one.
inline std::vector<float> crash_row_vector(uint64_t id) {
  std::vector<float> v(kCrashDim);
  uint64_t state = id * 0x9E3779B97F4A7C15ULL + 0x632BE59BD9B4E019ULL;
  double norm = 0;
  for (float& x : v) {
    state ^= state >> 31;
    state *= 0xBF58476D1CE4E5B9ULL;
    state ^= state >> 29;
    x = static_cast<float>(static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5);
    norm += static_cast<double>(x) * x;
  }
  for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
  return v;
}

// The row's text: its own word "w<id>" and one word every row shares.
inline std::string crash_row_text(uint64_t id) { return base::format_text("row w{} common", id); }

// What a writer acknowledged for one table.
struct AckedTable {
  std::set<uint64_t> rows;
  std::set<uint64_t> deleted;
  std::set<uint64_t> deleting;  // asked for, maybe not done
};

// Per table name.
using Acked = std::map<std::string, AckedTable>;

// Reads "rows <table> <first> <count>", "deleting <table> <ids...>" and "deleted <table> <ids...>"
// lines; other lines are left to the caller.
inline void parse_acked_line(const std::string& kind, std::istream& words, Acked& acked) {
  std::string table;
  words >> table;
  uint64_t a = 0;
  uint64_t b = 0;
  if (kind == "rows") {
    words >> a >> b;
    for (uint64_t id = a; id < a + b; ++id) acked[table].rows.insert(id);
  } else if (kind == "deleting") {
    while (words >> a) acked[table].deleting.insert(a);
  } else if (kind == "deleted") {
    while (words >> a) acked[table].deleted.insert(a);
  }
}

inline std::vector<uint64_t> search_ids(DagRunner& engine, const std::string& table, const std::string& strategy,
                                        const std::string& query, std::optional<std::vector<float>> vector,
                                        uint32_t top_k) {
  TableSearchOptions options;
  options.table = table;
  options.query = query;
  options.strategy = strategy;
  options.top_k = top_k;
  options.query_vector = std::move(vector);
  auto found = run_table_search(engine, std::move(options));
  EXPECT_TRUE(found) << strategy << " " << query << ": " << (found ? "" : found.error());
  return found ? found->page.ids : std::vector<uint64_t>{};
}

inline Result<sql_exec::SqlSelectResult> run_sql_select(DagRunner& engine, const std::string& text) {
  auto parsed = sql::parser::parse(text);
  if (!parsed) return Err(parsed.error());
  if (parsed->size() != 1 || !std::holds_alternative<sql::SelectStmt>(parsed->front().node)) {
    return Err("not one SELECT: " + text);
  }
  return sql_exec::run_select(engine, std::get<sql::SelectStmt>(parsed->front().node));
}

inline std::vector<uint64_t> sql_ids(DagRunner& engine, const std::string& text) {
  auto result = run_sql_select(engine, text);
  EXPECT_TRUE(result) << text << ": " << (result ? "" : result.error());
  if (!result) return {};
  const auto* rows = std::get_if<sql_exec::SqlSearchResult>(&*result);
  EXPECT_NE(rows, nullptr) << text;
  return rows != nullptr ? rows->candidates.ids : std::vector<uint64_t>{};
}

inline double sql_count(DagRunner& engine, const std::string& table) {
  const std::string text = "SELECT COUNT(*) FROM " + table;
  auto result = run_sql_select(engine, text);
  EXPECT_TRUE(result) << text << ": " << (result ? "" : result.error());
  if (!result) return -1;
  const auto* aggregate = std::get_if<olap::AggregateTable>(&*result);
  if (aggregate == nullptr || aggregate->values.empty() || aggregate->values[0].empty()) {
    ADD_FAILURE() << text << " answered no count";
    return -1;
  }
  return aggregate->values[0][0];
}

// The vector literal of an ANN clause, each value written so that it reads back exactly.
inline std::string ann_literal(const std::vector<float>& v) {
  std::string out;
  for (const float x : v) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%s%.9g", out.empty() ? "" : ", ", static_cast<double>(x));
    out += buffer;
  }
  return out;
}

// The checks above for one table of the opened engine. `vectors`: the rows carry
// crash_row_vector(id) and dense search is checked where the table is searched in memory.
inline void check_table_after_crash(DagRunner& engine, const std::string& table, const AckedTable& acked,
                                    bool vectors) {
  SCOPED_TRACE("table " + table);
  namespace ibs = index_build_status;
  if (!engine.ensure_table_queryable(table)) {
    // Only a table kept in segments waits for a build; the resume makes it searchable.
    const auto status = ibs::read_index_build_status(*engine.root(), table);
    ASSERT_TRUE(status && status->state == ibs::IndexBuildState::kBuilding);
    ASSERT_TRUE(engine.resume_index_build(table, false));
    ASSERT_TRUE(engine.ensure_table_queryable(table));
  }
  if (const auto status = ibs::read_index_build_status(*engine.root(), table)) {
    EXPECT_EQ(status->state, ibs::IndexBuildState::kReady);
  }
  const auto mode = persist::table_index_mode(*engine.root(), table);
  ASSERT_TRUE(mode) << mode.error();
  const bool dense = vectors && *mode == storage::manifest::IndexMode::merged;

  const std::vector<uint64_t> scanned = sql_ids(engine, "SELECT id FROM " + table + " LIMIT 100000");
  const std::set<uint64_t> rows(scanned.begin(), scanned.end());
  EXPECT_EQ(rows.size(), scanned.size()) << "a row answered twice";
  EXPECT_EQ(sql_count(engine, table), static_cast<double>(scanned.size())) << "COUNT(*) against SELECT";

  for (const uint64_t id : acked.rows) {
    if (acked.deleted.contains(id) || acked.deleting.contains(id)) continue;
    EXPECT_TRUE(rows.contains(id)) << "acknowledged row " << id << " missing from SELECT";
    const std::string word = base::format_text("w{}", id);
    const std::vector<uint64_t> bm25 = search_ids(engine, table, "bm25", word, std::nullopt, 3);
    EXPECT_TRUE(!bm25.empty() && bm25.front() == id) << "row " << id << " not found by its word";
    if (dense) {
      const std::vector<uint64_t> hits = search_ids(engine, table, "dense", word, crash_row_vector(id), 1);
      EXPECT_TRUE(!hits.empty() && hits.front() == id) << "row " << id << " not the top dense hit for its vector";
    }
  }
  for (const uint64_t id : acked.deleted) {
    const std::string word = base::format_text("w{}", id);
    auto absent = [&](const std::vector<uint64_t>& ids, const char* path) {
      EXPECT_EQ(std::count(ids.begin(), ids.end(), id), 0) << "deleted row " << id << " back through " << path;
    };
    absent(scanned, "SELECT");
    absent(search_ids(engine, table, "bm25", word, std::nullopt, 10), "BM25");
    absent(sql_ids(engine, "SELECT id FROM " + table + " SPARSE SEARCH text BM25('" + word + "')"), "SQL BM25");
    if (vectors) {
      absent(search_ids(engine, table, "dense", word, crash_row_vector(id), 10), "dense");
      absent(search_ids(engine, table, "hybrid", word, crash_row_vector(id), 10), "hybrid");
      if (dense) {
        absent(sql_ids(engine, "SELECT id FROM " + table + " VECTOR SEARCH embedding ANN('" +
                                   ann_literal(crash_row_vector(id)) + "') LIMIT 10"),
               "SQL ANN");
      }
    }
  }
}

}  // namespace nyvalo::engine::testing
