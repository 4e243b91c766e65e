// Materialized views: CREATE runs a retrieval SELECT once and stores its canonical text with the
// ids and scores it answered; REFRESH runs the stored text again; SELECT ... FROM view reads the
// cached rows and projects them from the source table's current documents. The files themselves
// are the view store's (materialized_store.h).
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "engine/persist/view_store.h"
#include "engine/sql_exec/result.h"
#include "sql/ast.h"

namespace nyvalo::engine {
struct DagRunner;
}  // namespace nyvalo::engine

namespace nyvalo::engine::materialized {

// Runs the SELECT and replaces the view file durably; the number of cached rows. Nothing is
// written when the search fails.
Result<uint64_t> create_materialized_view(DagRunner& runner, const Path& root, std::string_view name,
                                          const sql::SelectStmt& stmt);

// Runs the view's stored SELECT again and replaces its file; the number of cached rows.
Result<uint64_t> refresh_materialized_view(DagRunner& runner, const Path& root, std::string_view name);

// The cached rows, ordered by score when asked, paged, projected from the source table. Clauses
// a cached answer cannot honour (search clauses, GROUP BY, WHERE, JOIN, DISTINCT, FACETS, BOOST,
// DECAY, ORDER BY anything but score) are refused.
Result<sql_exec::SqlSearchResult> query_materialized_view(DagRunner& runner, const Path& root, std::string_view name,
                                                          const sql::SelectStmt& stmt);

}  // namespace nyvalo::engine::materialized
