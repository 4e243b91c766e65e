// WITH entries of a SELECT: the statement is rewritten into one plain SELECT by inlining the
// entry its FROM names. Pure function over owned statements.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "sql/ast.h"

namespace nyvalo::engine::sql_exec {

// Nesting levels of WITH that run_select expands.
inline constexpr uint32_t kCteDepth = 2;

// The statement with the entry its FROM names merged in: the entry gives its FROM table, its
// search clauses where the outer statement has none, and its graph and fusion settings; WHERE
// and HAVING of both are AND-ed; ORDER BY, JOIN, FACETS, BOOST, DECAY, k1/b and HIGHLIGHT come
// from whichever of the two has them. A clause written in both, an entry with GROUP BY or
// aggregates, or an entry LIMIT/OFFSET other than the defaults is refused rather than dropped.
// A statement without WITH entries comes back unchanged.
Result<sql::SelectStmt> expand_cte_select_depth(const sql::SelectStmt& stmt, uint32_t depth);

}  // namespace nyvalo::engine::sql_exec
