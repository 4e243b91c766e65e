// Helpers of the SQL execution tests: parsing one SELECT, building tables of documents with
// metadata in an engine, and reading the columns of an answer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/dag_runner.h"
#include "engine/sql_exec/result.h"
#include "index/corpus.h"
#include "sql/parser.h"

namespace nyvalo::engine::testing {

// The SELECT of a text that holds exactly one; fails the test otherwise.
inline sql::SelectStmt select_of(std::string_view text) {
  auto parsed = sql::parser::parse(text);
  EXPECT_TRUE(parsed) << text << ": " << (parsed ? "" : parsed.error().message);
  if (!parsed || parsed->size() != 1) return {};
  const auto* select = std::get_if<sql::SelectStmt>(&parsed->front().node);
  EXPECT_NE(select, nullptr) << text;
  return select != nullptr ? *select : sql::SelectStmt{};
}

using Fields = std::vector<std::pair<std::string, std::string>>;

inline index::IngestDoc doc_of(std::string text, const Fields& fields) {
  index::IngestDoc doc;
  doc.text = std::move(text);
  for (const auto& [k, v] : fields) doc.metadata[k] = v;
  return doc;
}

// Stores the documents in memory under the given ids (no disk).
inline void put_docs(DagRunner& runner, std::string_view table,
                     const std::vector<std::pair<uint64_t, index::IngestDoc>>& docs) {
  for (const auto& [id, doc] : docs) runner.corpus().insert_stored(table, id, doc, 4);
}

inline std::vector<uint64_t> id_column(const sql_exec::SqlSearchResult& r, std::string_view name) {
  for (const auto& [n, column] : r.columns) {
    if (n == name) {
      if (const auto* v = std::get_if<std::vector<uint64_t>>(&column)) return *v;
    }
  }
  ADD_FAILURE() << "no id column " << name;
  return {};
}

inline std::vector<std::string> text_column(const sql_exec::SqlSearchResult& r, std::string_view name) {
  for (const auto& [n, column] : r.columns) {
    if (n == name) {
      if (const auto* v = std::get_if<std::vector<std::string>>(&column)) return *v;
    }
  }
  ADD_FAILURE() << "no text column " << name;
  return {};
}

inline std::vector<std::string> column_names(const sql_exec::SqlSearchResult& r) {
  std::vector<std::string> out;
  for (const auto& [n, column] : r.columns) out.push_back(n);
  return out;
}

}  // namespace nyvalo::engine::testing
