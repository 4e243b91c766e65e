// JOIN ... ON as a semi-join filter on metadata: a row stays when some live row of the joined
// table holds its left-column value in the right column. Both sides are read as every other
// statement reads them, from memory or from the segments, so the answer does not depend on where
// a table's rows are held.
#pragma once

#include <string_view>

#include "base/result.h"
#include "core/candidate.h"
#include "sql/ast.h"

namespace nyvalo::engine {
struct DagRunner;
}  // namespace nyvalo::engine

namespace nyvalo::engine::join {

// Registers both table names in memory when new, then keeps, in order and once each, the
// candidates whose document has a `left_column` value that the joined table holds in
// `right_column` (values equal byte for byte). The joined values are gathered once per call by
// the table scan; the candidates' values are fetched as documents. Fails with a read's message.
Status apply_metadata_join(DagRunner& runner, std::string_view table, const sql::JoinClause& join,
                           core::CandidateSet& candidates);

}  // namespace nyvalo::engine::join
