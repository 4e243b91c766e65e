// EXPLAIN SELECT: one line naming the path the statement would take and the settings that path
// would use, read from a few disk facts without running anything.
#pragma once

#include <string>

#include "base/result.h"
#include "sql/ast.h"

namespace nyvalo::engine {
struct DagRunner;
}  // namespace nyvalo::engine

namespace nyvalo::engine::sql_exec {

// "MaterializedViewScan(...)", "AggregateScan(...)", "TrivialCountScan(...)", "TableScan(...)"
// or "RetrievalScan(...)". Fails only when the view file or the row count cannot be read.
Result<std::string> explain_plan(DagRunner& runner, const sql::SelectStmt& stmt);

}  // namespace nyvalo::engine::sql_exec
