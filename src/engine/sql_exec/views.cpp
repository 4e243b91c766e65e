/*
 * Implements materialized views over retrieval SELECTs. Creating a view checks the statement, runs
 * the search once and writes the statement's formatted text with the returned ids and scores
 * through write_view. Refreshing loads that file, parses its text back with stored_select and goes
 * through creation again, so a refresh re-applies every check that creation makes. Querying
 * refuses clauses that cached rows cannot answer, loads the file, re-sorts the cached candidates
 * when asked, pages them, then projects their columns from the source table named by the stored
 * SELECT.
 */
#include "engine/sql_exec/views.h"

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/text_format.h"
#include "engine/dag_runner.h"
#include "engine/sql_exec/clauses.h"
#include "engine/sql_exec/retrieval.h"
#include "engine/sql_exec/scan_sources.h"
#include "engine/sql_exec/rows.h"
#include "sql/format.h"
#include "sql/parser.h"

namespace nyvalo::engine::materialized {

namespace {

// The SELECT a view file stores.
Result<sql::SelectStmt> stored_select(const MaterializedViewFile& file) {
  // An empty parse or a first statement that is not a SELECT is refused with an error; otherwise
  // the SELECT is moved out of the parsed vector.
  NYVALO_ASSIGN_OR_RETURN(std::vector<sql::Stmt> statements, sql::parser::parse(file.query));
  if (statements.empty()) return Err("materialized view query must be a single SELECT");
  auto* select = std::get_if<sql::SelectStmt>(&statements.front().node);
  if (select == nullptr) return Err("materialized view query must be SELECT");
  return std::move(*select);
}

// The first clause of a query on a view that cached rows cannot honour, if any.
const char* unsupported_view_clause(const sql::SelectStmt& stmt) {
  if (stmt.where_clause) return "WHERE";
  if (stmt.join) return "JOIN";
  if (stmt.distinct) return "DISTINCT";
  if (!stmt.facets.empty()) return "FACETS";
  if (!stmt.boosts.empty()) return "BOOST";
  if (stmt.decay) return "DECAY";
  return nullptr;
}

}  // namespace

Result<uint64_t> create_materialized_view(DagRunner& runner, const Path& root, std::string_view name,
                                          const sql::SelectStmt& stmt) {
  // GROUP BY is refused before any lookup, so an aggregate SELECT never creates a view.
  if (!stmt.group_by.empty()) return Err("materialized views support retrieval SELECT only (no GROUP BY)");
  // A view over a table that is not there is refused as a SELECT of it is, writing nothing (the
  // search would answer no rows and leave the name behind as an empty table).
  const bool names_cte = std::ranges::any_of(stmt.ctes, [&](const sql::Cte& cte) { return cte.name == stmt.table; });
  // A view cannot be built over another materialized view.
  if (!names_cte && sql_exec::view_exists(runner, stmt.table)) {
    return Err(base::format_text("materialized view {} cannot read materialized view {}", name, stmt.table));
  }
  if (!names_cte && !sql_exec::table_exists(runner, stmt.table)) {
    return Err(ErrorKind::kNotFound, "unknown table " + stmt.table);
  }
  // Tables and views share one namespace: a view never takes a table's name.
  if (sql_exec::stored_table_exists(runner, name)) return Err(base::format_text("table {} already exists", name));
  MaterializedViewFile file;
  // The stored text is the formatted statement, which stored_select parses again on refresh and on
  // query.
  file.query = sql::format::format_select(stmt);
  NYVALO_ASSIGN_OR_RETURN(sql_exec::SqlSearchResult result, sql_exec::run_search(runner, stmt));
  file.ids = std::move(result.candidates.ids);
  file.scores = std::move(result.candidates.scores);
  // Scores are padded with default values or cut to the id count, so the file holds exactly one
  // score per id.
  file.scores.resize(file.ids.size());
  // The file is written only after the search has succeeded, so a failing search leaves any
  // existing view file as it was.
  NYVALO_TRY(write_view(root, name, file));
  return uint64_t{file.ids.size()};
}

Result<uint64_t> refresh_materialized_view(DagRunner& runner, const Path& root, std::string_view name) {
  NYVALO_ASSIGN_OR_RETURN(const MaterializedViewFile file, load_view(root, name));
  NYVALO_ASSIGN_OR_RETURN(const sql::SelectStmt select, stored_select(file));
  // The stored SELECT goes back through creation, which re-runs the search and rewrites the file
  // under the same name.
  return create_materialized_view(runner, root, name, select);
}

Result<sql_exec::SqlSearchResult> query_materialized_view(DagRunner& runner, const Path& root, std::string_view name,
                                                          const sql::SelectStmt& stmt) {
  if (!stmt.group_by.empty()) return Err("SELECT from materialized view does not support GROUP BY");
  // Search clauses are refused because the answer comes from cached ids, not from a new search.
  if (stmt.sparse_query || sql_exec::has_vector_clause(stmt)) {
    return Err("SELECT from materialized view reads cached rows; omit SPARSE/VECTOR clauses");
  }
  if (const char* clause = unsupported_view_clause(stmt)) {
    return Err(base::format_text("SELECT from materialized view does not support {} (cached rows)", clause));
  }
  // An ORDER BY with a function key is refused before the column-name check below.
  if (stmt.order_by && stmt.order_by->key) {
    return Err("ORDER BY <function> is not supported on materialized views (cached rows lack source columns)");
  }
  if (stmt.order_by && stmt.order_by->column != "score") {
    return Err(base::format_text(
        "ORDER BY {} is not supported on materialized views (cached rows are ordered by score only)",
        stmt.order_by->column));
  }

  NYVALO_ASSIGN_OR_RETURN(MaterializedViewFile file, load_view(root, name));
  // Only as many rows as the shorter of the two arrays are read; for example, 10 ids and 8 scores
  // give 8 rows.
  const size_t rows = std::min(file.ids.size(), file.scores.size());
  core::CandidateSet candidates;
  candidates.ids.assign(file.ids.begin(), file.ids.begin() + static_cast<ptrdiff_t>(rows));
  candidates.scores.assign(file.scores.begin(), file.scores.begin() + static_cast<ptrdiff_t>(rows));
  // Without ORDER BY the cached order is kept; with ORDER BY score the rows are re-sorted in the
  // requested direction.
  if (stmt.order_by) candidates.sort_by_score(stmt.order_by->descending);

  sql_exec::SqlSearchResult result;
  // A limit of 0 is raised to 1 before slicing from the offset.
  result.candidates = candidates.slice_range(stmt.offset, std::max<uint32_t>(stmt.limit, 1));
  // The stored SELECT is parsed again here only to learn the source table, whose current documents
  // supply the projected columns, with the current time passed in.
  NYVALO_ASSIGN_OR_RETURN(const sql::SelectStmt source, stored_select(file));
  NYVALO_ASSIGN_OR_RETURN(result.columns,
                          sql_exec::project_retrieval_columns(runner, source.table, stmt, result.candidates.ids,
                                                              result.candidates.scores, nullptr,
                                                              base::unix_millis_now()));
  return result;
}

}  // namespace nyvalo::engine::materialized
