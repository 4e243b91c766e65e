// The retrieval SELECT (SPARSE SEARCH and/or VECTOR SEARCH): one Batch and one set of budgets
// from the statement, the engine's pipeline, then the relational clauses on the retrieved
// candidates.
#pragma once

#include "base/result.h"
#include "core/batch.h"
#include "core/query_types.h"
#include "engine/sql_exec/result.h"
#include "sql/ast.h"

namespace nyvalo::engine {
struct DagRunner;
}  // namespace nyvalo::engine

namespace nyvalo::engine::sql_exec {

// A retrieval SELECT: the pipeline's candidates, then WHERE, JOIN, BOOST/DECAY, ORDER BY,
// DISTINCT, FACETS, the page and the projection.
Result<SqlSearchResult> run_search(DagRunner& runner, const sql::SelectStmt& stmt);

// The Batch of a retrieval SELECT, all but its query vector: the query text, the tiers switched
// on, the DiskANN switch, graph depth (at least 1 when expanding), fusion constant (at least 1),
// the sparse method lower-cased ("bm25" by default), BM25 parameters (k1 1.2 / b 0.75 filling the
// one not given), boosts and decay.
core::Batch retrieval_batch(const DagRunner& runner, const sql::SelectStmt& stmt);

// Candidate budgets of a retrieval SELECT: k = max(LIMIT, 1) + OFFSET (saturated), widened to
// min(20k, 1000) for ORDER BY, DISTINCT, FACETS, BOOST and DECAY; tier 1 min(50k, 1000) and tier
// 2 min(5k, 100), both raised to at least k; tier 3 k.
core::TierBudgets retrieval_budgets(const sql::SelectStmt& stmt);

}  // namespace nyvalo::engine::sql_exec
