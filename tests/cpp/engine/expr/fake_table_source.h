// An in-memory engine for the aggregate and filter tests: tables of (id, metadata) rows split
// into parts like segments, deleted ids, declared types, and a search hook that answers fixed ids.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/expr/table_source.h"
#include "sql/parser.h"

namespace nyvalo::engine::testing {

// One table: each part stands for a segment and holds its (id, metadata) rows in order, ids in
// deleted are hidden from scans and fetches, and types are what column_types reports for the
// table.
struct FakeTable {
  std::vector<std::vector<std::pair<uint64_t, olap::MetadataMap>>> parts;  // rows per part
  std::set<uint64_t> deleted;
  std::vector<std::pair<std::string, core::ColumnType>> types;
};

// source() hands out callbacks that read these tables directly; setting one of the error fields
// makes the matching callback fail, and searches, scans and fetches record how often and with what
// the code under test called. The callbacks capture this, so the engine must outlive every source
// made from it.
struct FakeEngine {
  std::map<std::string, FakeTable, std::less<>> tables;
  std::vector<uint64_t> search_hits;
  std::optional<std::string> scan_error;
  std::optional<std::string> fetch_error;
  std::optional<std::string> search_error;
  mutable std::vector<sql::SelectStmt> searches;
  mutable std::atomic<int> scans{0};
  mutable std::atomic<int> fetches{0};

  // Creates an empty table on first use, so tests can fill parts, deletions and types without
  // declaring the table first.
  FakeTable& table(const std::string& name) { return tables[name]; }

  olap::OlapSource source() const {
    olap::OlapSource s;
    s.column_types = [this](std::string_view name) {
      scalar::ColumnTypeMap types;
      if (const auto it = tables.find(name); it != tables.end()) {
        for (const auto& [column, type] : it->second.types) types.emplace(column, type);
      }
      return types;
    };
    s.table_row_count = [this](std::string_view name) -> Result<uint64_t> {
      const auto it = tables.find(name);
      // An unknown table counts as zero rows rather than as an error.
      if (it == tables.end()) return 0;
      uint64_t n = 0;
      for (const auto& part : it->second.parts) n += part.size();
      // As the engine counts: stored rows minus the tombstoned ids (which it only holds for ids
      // the table has).
      return n - it->second.deleted.size();
    };
    s.ensure_table = [](std::string_view) {};
    s.plan_scan = [this](std::string_view name) -> Result<olap::ScanPlan> {
      // The error is returned before the counter moves, so a failed plan is not counted: with
      // scan_error set, scans stays 0.
      if (scan_error) return Err(*scan_error);
      ++scans;
      olap::ScanPlan plan;
      const auto it = tables.find(name);
      // An unknown table gives a plan with zero parts, so the scan visits nothing and succeeds.
      if (it == tables.end()) return plan;
      // scan_part runs after plan_scan has returned, so it captures a pointer to the table itself;
      // the tables map must not change while a plan is in use.
      const FakeTable* t = &it->second;
      plan.parts = t->parts.size();
      plan.scan_part = [t](size_t part, std::span<const std::string> columns,
                           const olap::ProjectedRowVisitor& visit) -> Status {
        // One buffer is reused for every row; its entries view the row's own metadata strings, so
        // the visitor sees them only for the length of that call.
        std::vector<std::optional<std::string_view>> values(columns.size());
        for (const auto& [id, metadata] : t->parts[part]) {
          if (t->deleted.contains(id)) continue;
          for (size_t i = 0; i < columns.size(); ++i) {
            const auto f = metadata.find(columns[i]);
            // A column the row lacks comes out as nullopt, which differs from a field holding an
            // empty string.
            values[i] = f == metadata.end() ? std::nullopt : std::optional<std::string_view>(f->second);
          }
          // A failing visitor stops the part at that row and its error becomes the result of
          // scan_part.
          NYVALO_TRY(visit(id, values));
        }
        return {};
      };
      return plan;
    };
    s.fetch_documents = [this](std::string_view name, std::span<const uint64_t> ids,
                               const olap::DocumentVisitor& visit) -> Status {
      if (fetch_error) return Err(*fetch_error);
      // Counted only after the error check, as with scans.
      ++fetches;
      const auto it = tables.find(name);
      if (it == tables.end()) return {};
      // The ids go into a set, so a repeated id is visited once, unknown ids are skipped, and
      // visits follow part and row order rather than the order of ids.
      std::set<uint64_t> wanted(ids.begin(), ids.end());
      for (const auto& part : it->second.parts) {
        for (const auto& [id, metadata] : part) {
          if (wanted.contains(id) && !it->second.deleted.contains(id)) visit(id, metadata);
        }
      }
      return {};
    };
    s.search_ids = [this](const sql::SelectStmt& stmt) -> Result<std::vector<uint64_t>> {
      // The statement is recorded before the error check, so a failed search still shows up in
      // searches.
      searches.push_back(stmt);
      if (search_error) return Err(*search_error);
      return search_hits;
    };
    return s;
  }
};

// Parses text and returns its first statement as a SELECT; a parse error or an empty result fails
// the test and returns a default statement.
inline sql::SelectStmt parse_select(const std::string& text) {
  auto stmts = sql::parser::parse(text);
  EXPECT_TRUE(stmts.has_value()) << text << ": " << (stmts ? "" : stmts.error().message);
  if (!stmts || stmts->empty()) return {};
  return std::get<sql::SelectStmt>(stmts->at(0).node);
}

// Wraps the predicate in a SELECT over t; if no WHERE clause comes out, the test fails and an
// empty And predicate is returned.
inline sql::WherePred parse_where(const std::string& predicate) {
  const sql::SelectStmt select = parse_select("SELECT * FROM t WHERE " + predicate);
  EXPECT_TRUE(select.where_clause.has_value()) << predicate;
  if (select.where_clause) return *select.where_clause;
  return sql::WherePred{sql::WherePred::And{}};
}

}  // namespace nyvalo::engine::testing
