// DELETE FROM table WHERE ...: the predicate must name ids explicitly (id = N, id IN (...), and
// ORs of those); the ids are recorded as deleted through the engine's tombstones.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sql/ast.h"

namespace nyvalo::engine {
struct DagRunner;
}  // namespace nyvalo::engine

namespace nyvalo::engine::sql_exec {

// An id literal: Unicode white space trimmed, an optional "+", digits only, below 2^64.
std::optional<uint64_t> read_id_literal(std::string_view value);

// The id a literal names: Unicode white space trimmed, an optional "+", digits only, below 2^64;
// else "DELETE id value must be an integer, got '{}'" with the value as written.
Result<uint64_t> parse_id(std::string_view value);

// The ids the predicate names, in predicate order, repeats kept. The whole list is built before
// anything is deleted, so a failing OR branch deletes nothing.
Result<std::vector<uint64_t>> ids_from_delete_pred(const sql::WherePred& pred);

// Deletes the named ids of the lower-cased table; the count the tombstone store reports.
Result<uint64_t> run_delete(DagRunner& runner, std::string_view table,
                            const std::optional<sql::WherePred>& where_clause);

}  // namespace nyvalo::engine::sql_exec
