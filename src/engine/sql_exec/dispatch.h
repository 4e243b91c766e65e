// The SQL statement dispatcher behind Database.sql and Database.sql_stream: parses one SQL text
// and runs its single statement by kind against the engine, the catalog and the database
// directory, answering a status text, rows or an analytics table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "engine/index_build/paths.h"
#include "base/result.h"
#include "engine/sql_exec/result.h"
#include "engine/sql_exec/retrieval.h"
#include "sql/ast.h"
#include "sql/binder.h"

namespace nyvalo::engine {
struct DagRunner;
}  // namespace nyvalo::engine

namespace nyvalo::engine::sql_dispatch {

// The statements whose failures the Python layer raises apart from the others: those that list
// or remove a table's files (SHOW TABLES, DROP TABLE).
enum class StatementKind : uint8_t { kOther, kTableFiles };

// Answer of one SQL text: a status text, rows (a SELECT's row answer) or an analytics table (an
// aggregate SELECT, SHOW TABLES, SHOW MATERIALIZED VIEWS).
using SqlOutcome = std::variant<std::string, sql_exec::SqlSearchResult, olap::AggregateTable>;

// No statement: "ok:0 stmts"; several: all bound to the catalog, none run, "ok:{} stmts"; one:
// run by its kind, `statement` set to its kind. `path` is the database directory (catalog.json
// lives there).
Result<SqlOutcome> execute_sql(DagRunner& runner, sql::Binder& binder, const persist::Path& path,
                               std::string_view sql, StatementKind& statement);
// The same for a caller that raises every statement's failure alike.
Result<SqlOutcome> execute_sql(DagRunner& runner, sql::Binder& binder, const persist::Path& path,
                               std::string_view sql);

// The first statement of a text to stream: a SELECT without GROUP BY or EXPLAIN.
Result<sql::SelectStmt> prepare_stream(std::string_view sql);

// One page of a streamed SELECT: the statement run with its LIMIT and OFFSET replaced, a
// retrieval continuing the ranking `cursor` keeps between the pages; an aggregate answer is
// refused.
Result<sql_exec::SqlSearchResult> run_stream_page(DagRunner& runner, sql::SelectStmt& stmt, uint32_t limit,
                                                     uint32_t offset, sql_exec::RankingCursor& cursor);

}  // namespace nyvalo::engine::sql_dispatch
