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

// Keeps, in order and once each, the candidates whose document has a `left_column` value that the
// joined table holds in `right_column` (values equal byte for byte; a joined table that does not
// exist holds none). The statement's JoinFilter is made once per call (olap/join_filter.h);
// the candidates' values are fetched as documents, so this suits the few candidates of a
// retrieval or an id lookup (a table scan joins inside the scan). Fails with a read's message.
Status apply_metadata_join(DagRunner& runner, std::string_view table, const sql::JoinClause& join,
                           core::CandidateSet& candidates);

}  // namespace nyvalo::engine::join
