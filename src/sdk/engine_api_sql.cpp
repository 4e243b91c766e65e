// The SQL calls of the Python binding: Database.sql through the statement dispatcher, and the
// two halves of Database.sql_stream (preparing the SELECT, running one page).
#include <atomic>
#include <cstdint>
#include <utility>
#include <variant>

#include "base/map_guard.h"
#include "engine/sql_exec/dispatch.h"
#include "sdk/engine_api.h"
#include "sdk/engine_state.h"

namespace {
// SELECT executions made by sql_stream pages since the module was loaded.
std::atomic<uint64_t> stream_page_runs{0};
}  // namespace

// Test hook, outside the Python module's attributes: the tests read it through ctypes to count
// how many times a stream ran its SELECT.
extern "C" __attribute__((visibility("default"))) uint64_t nyvalo_sdk_stream_page_runs() {
  return stream_page_runs.load(std::memory_order_relaxed);
}

namespace nyvalo::sdk {

// A parsed SELECT whose LIMIT and OFFSET each page rewrites, and the ranking its pages share.
struct StreamStatement {
  sql::SelectStmt select;
  engine::sql_exec::RankingCursor cursor;
};

void StreamStatementCloser::operator()(StreamStatement* statement) const { delete statement; }

Result<SqlOutcome> execute_sql(Engine& engine, const std::string& sql, engine::sql_dispatch::StatementKind& statement) {
  const uint64_t cuts = base::mapping_cuts();
  Result<SqlOutcome> outcome = engine::sql_dispatch::execute_sql(*engine.dag, engine.binder, engine.path, sql, statement);
  // Rows read from a map cut short are refused; a statement's status text stands (what it wrote
  // is written).
  if (outcome && std::holds_alternative<std::string>(*outcome)) return outcome;
  return base::unless_cut(cuts, std::move(outcome));
}

Result<PreparedStream> prepare_stream(Engine&, const std::string& sql) {
  auto select = engine::sql_dispatch::prepare_stream(sql);
  if (!select) return std::unexpected(std::move(select).error());
  PreparedStream prepared;
  prepared.first_offset = select->offset;
  prepared.statement.reset(new StreamStatement{std::move(*select)});
  return prepared;
}

Result<SqlSelectResult> run_stream_page(Engine& engine, StreamStatement& statement, uint32_t limit,
                                              uint32_t offset) {
  stream_page_runs.fetch_add(1, std::memory_order_relaxed);
  const uint64_t cuts = base::mapping_cuts();
  auto page = base::unless_cut(
      cuts, engine::sql_dispatch::run_stream_page(*engine.dag, statement.select, limit, offset, statement.cursor));
  if (!page) return std::unexpected(std::move(page).error());
  return SqlSelectResult(*std::move(page));
}

}  // namespace nyvalo::sdk
