// JOIN ... ON as a semi-join filter on metadata held in memory: a row stays when some document of
// the joined table holds its left-column value in the right column.
#pragma once

#include <string_view>

#include "core/candidate.h"
#include "sql/ast.h"

namespace nyvalo::engine {
struct DagRunner;
}  // namespace nyvalo::engine

namespace nyvalo::engine::join {

// Registers both table names in memory when new, then keeps, in order and once each, the
// candidates whose in-memory document has a `left_column` value that the joined table's
// in-memory documents hold in `right_column`. The joined values are gathered once per call.
void apply_metadata_join(DagRunner& runner, std::string_view table, const sql::JoinClause& join,
                         core::CandidateSet& candidates);

}  // namespace nyvalo::engine::join
