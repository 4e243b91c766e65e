// What a parsed SELECT asks for, read off its clauses alone (no table is read): the search
// clauses, the aggregates, and the ids its WHERE names.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sql/ast.h"

namespace nyvalo::engine::sql_exec {

// The ids a WHERE predicate names explicitly (id = N, id IN (...), ORs of those), in predicate
// order; none when the predicate does not reduce to such a list.
std::optional<std::vector<uint64_t>> direct_id_lookup(const sql::WherePred& pred);

// Whether the statement carries a search clause: a non-empty SPARSE SEARCH text, or any VECTOR
// SEARCH form.
bool has_sparse_clause(const sql::SelectStmt& stmt);
bool has_vector_clause(const sql::SelectStmt& stmt);

// Whether any select item is an aggregate.
bool has_aggregate_item(const sql::SelectStmt& stmt);

}  // namespace nyvalo::engine::sql_exec
