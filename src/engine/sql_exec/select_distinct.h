// SELECT DISTINCT of a plain table scan, read from the table's columns (a function of one field as
// a column of its values): each part keeps the first row of each key tuple in the statement's
// order (olap/column_distinct.h), and those rows, ordered as the statement orders its rows
// (ascending id, or ORDER BY a column), keep the first row of each key text as the row-at-a-time
// DISTINCT does. The page's values come from the columns.
#pragma once

#include <cstdint>
#include <optional>

#include "base/result.h"
#include "engine/olap/join_filter.h"
#include "engine/sql_exec/result.h"
#include "sql/ast.h"

namespace nyvalo::engine {
struct DagRunner;
}  // namespace nyvalo::engine

namespace nyvalo::engine::sql_exec {

// Whether DISTINCT keeps every row of a table scan: its key holds the row id (`*`, the column
// id, or an empty select list), and a scan holds each id once.
bool distinct_keeps_every_row(const sql::SelectStmt& stmt);

// The answer of a DISTINCT table scan over every live row, its WHERE and its JOIN (the joined
// JOIN made for the statement) run on the columns; a function of one field in the select list is
// worked out once per distinct value of the field. None when the columns cannot answer it (the
// select list shows the text, a function of no field, of several or of the row id, score or text,
// or HIGHLIGHT; ORDER BY names a function or the field "id"; the WHERE reads the row id or a
// function; or the rows cannot be read as columns).
Result<std::optional<SqlSearchResult>> distinct_from_columns(DagRunner& runner, const sql::SelectStmt& stmt,
                                                             const olap::JoinFilter* join, int64_t now_ms);

}  // namespace nyvalo::engine::sql_exec
