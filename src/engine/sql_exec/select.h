// SELECT execution: run_select picks the path of one parsed SELECT (WITH expansion first, then
// EXPLAIN, a materialized view, an aggregate, a retrieval, or a plain table scan) and answers rows
// or an analytics table.
#pragma once

#include "base/result.h"
#include "engine/sql_exec/result.h"
#include "sql/ast.h"

namespace nyvalo::engine {
struct DagRunner;
}  // namespace nyvalo::engine

namespace nyvalo::engine::sql_exec {

// Runs one SELECT against the engine. Nothing is written to disk. A table that does not exist
// (table_exists) is refused with "unknown table {}" and registers nothing; a JOIN with a table
// that does not exist keeps no row.
Result<SqlSelectResult> run_select(DagRunner& runner, const sql::SelectStmt& stmt);

// run_select with every table read row at a time (metadata maps or segment rows), never through
// the in-memory metadata columns: the reference the column scans must agree with.
Result<SqlSelectResult> run_select_rows(DagRunner& runner, const sql::SelectStmt& stmt);

}  // namespace nyvalo::engine::sql_exec
