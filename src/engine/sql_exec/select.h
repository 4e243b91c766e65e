// SELECT execution: run_select picks the path of one parsed SELECT (WITH expansion first, then
// EXPLAIN, a materialized view, an aggregate, a retrieval, or a plain table scan) and answers rows
// or an analytics table. The retrieval itself is run_search.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/result.h"
#include "core/batch.h"
#include "core/query_types.h"
#include "engine/expr/table_source.h"
#include "engine/sql_exec/result.h"
#include "sql/ast.h"

namespace nyvalo::engine {
struct DagRunner;
}  // namespace nyvalo::engine

namespace nyvalo::engine::sql_exec {

struct SearchState;

// The ranking a retrieval SELECT has made so far, kept by a stream between its pages so that no
// level of it runs twice and every page is cut from one answer. Owned by the stream; empty before
// its first page. Only the statement's LIMIT and OFFSET may change while it is kept.
struct RankingCursor {
  std::shared_ptr<SearchState> state;
};

// Runs one SELECT against the engine. Nothing is written to disk. A table that does not exist
// (table_exists) is refused with "unknown table {}" and registers nothing; a JOIN with a table
// that does not exist keeps no row. A retrieval continues the ranking of `cursor` when given.
Result<SqlSelectResult> run_select(DagRunner& runner, const sql::SelectStmt& stmt, RankingCursor* cursor = nullptr);

// run_select with every table read row at a time (metadata maps or segment rows), never through
// the in-memory metadata columns: the reference the column scans must agree with.
Result<SqlSelectResult> run_select_rows(DagRunner& runner, const sql::SelectStmt& stmt);

// A retrieval SELECT (SPARSE SEARCH and/or VECTOR SEARCH): the query's ranking (BOOST and DECAY
// re-rank it), filtered by WHERE and JOIN, DISTINCT keeping the first entry of each key; an ORDER
// BY sorts the ranking's pool (its first kRankingPool entries) as one list; FACETS count the pool;
// then the page and the projection. With `cursor`, the ranking kept there is continued.
Result<SqlSearchResult> run_search(DagRunner& runner, const sql::SelectStmt& stmt, RankingCursor* cursor = nullptr);

// The ids a WHERE predicate names explicitly (id = N, id IN (...), ORs of those), in predicate
// order; none when the predicate does not reduce to such a list.
std::optional<std::vector<uint64_t>> direct_id_lookup(const sql::WherePred& pred);

// Whether the statement carries a search clause: a non-empty SPARSE SEARCH text, or any VECTOR
// SEARCH form.
bool has_sparse_clause(const sql::SelectStmt& stmt);
bool has_vector_clause(const sql::SelectStmt& stmt);

// Whether any select item is an aggregate.
bool has_aggregate_item(const sql::SelectStmt& stmt);

// The Batch of a retrieval SELECT, all but its query vector: the query text, the tiers switched
// on, the DiskANN switch, graph depth (at least 1 when expanding), fusion constant (at least 1),
// the sparse method lower-cased ("bm25" by default), BM25 parameters (k1 1.2 / b 0.75 filling the
// one not given), boosts and decay.
core::Batch retrieval_batch(const DagRunner& runner, const sql::SelectStmt& stmt);

// Whether the table exists: held in memory (created or written to), or on disk with its manifest
// (or a lost one, see persist::manifest_lost), or a materialized view of that name.
bool table_exists(const DagRunner& runner, std::string_view table);

// The live rows of a table as scan parts: one per present segment file for a table kept in
// segments (or with nothing in memory), else the in-memory rows as one part.
Result<olap::ScanPlan> scan_plan_for(DagRunner& runner, std::string_view table);

// The live rows of a table as columns of `fields`, built on first use and kept by the table: the
// documents in memory as one part, or for a table read from segments one part per row group of
// each present segment file (one per file when the file's layout cannot be read by row group).
// With a WHERE (its field slots naming the first fields), row groups whose statistics show that
// none of their rows can pass are left out. None when a segment file cannot be identified.
Result<std::optional<std::vector<olap::ColumnScan>>> column_scan_for(
    DagRunner& runner, std::string_view table, std::span<const std::string> fields,
    const metadata_filter::CompiledPredicate* where = nullptr);

// What the aggregate path and the WHERE filter read of the engine, over `runner` (borrowed for
// the life of the source).
olap::OlapSource olap_source_for(DagRunner& runner);

}  // namespace nyvalo::engine::sql_exec
