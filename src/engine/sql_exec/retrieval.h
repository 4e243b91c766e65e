// The retrieval SELECT (SPARSE SEARCH and/or VECTOR SEARCH): one Batch from the statement, the
// query's ranking made in levels as Table.search makes it, then the relational clauses on that
// ranking.
#pragma once

#include <memory>

#include "base/result.h"
#include "core/batch.h"
#include "core/query_types.h"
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

// A retrieval SELECT: the query's ranking (BOOST and DECAY re-rank it), filtered by WHERE and
// JOIN, DISTINCT keeping the first entry of each key; an ORDER BY sorts the ranking's pool (its
// first kRankingPool entries) as one list; FACETS count the pool; then the page and the
// projection. With `cursor`, the ranking kept there is continued.
Result<SqlSearchResult> run_search(DagRunner& runner, const sql::SelectStmt& stmt, RankingCursor* cursor = nullptr);

// The Batch of a retrieval SELECT, all but its query vector: the query text, the tiers switched
// on, the DiskANN switch, graph depth (at least 1 when expanding), fusion constant (at least 1),
// the sparse method lower-cased ("bm25" by default), BM25 parameters (k1 1.2 / b 0.75 filling the
// one not given), boosts and decay.
core::Batch retrieval_batch(const DagRunner& runner, const sql::SelectStmt& stmt);

}  // namespace nyvalo::engine::sql_exec
