// The calls the Python binding makes into the engine, and the records they exchange (the engine's
// own, except the document's list form). Every call is plain C++: none touches a Python object, so any of them may run without the interpreter
// lock. The binding owns the Python side (argument matching and conversion, borrows, the lock,
// exception kinds, result objects); the implementation of these calls owns everything else.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/json_value.h"
#include "base/result.h"
#include "engine/index_build/build_status.h"
#include "engine/run_stats.h"
#include "engine/search/table_search.h"
#include "engine/sql_exec/dispatch.h"
#include "engine/sql_exec/result.h"

namespace arrow {
class RecordBatch;
}  // namespace arrow

namespace nyvalo::sdk {

// Every call answers a base::Result: the value, or the failure with its kind, which the binding
// turns into the exception its table of calls names (sdk/call_exceptions.h).

// One open database: the engine handle, the SQL binder with its catalog and the outcome of
// loading `catalog.json`. Defined by the implementation; owned by the Python `Database` object.
struct Engine;
struct EngineCloser {
  void operator()(Engine* engine) const;
};
using EnginePtr = std::unique_ptr<Engine, EngineCloser>;

// A document on its way into the engine, or read back from it (`sparse` absent then). The
// binding's own list form: the engine's document holds keyed hash maps, whose keying belongs to
// one side of the seam, and a document read back shows its metadata sorted by name.
struct IngestDoc {
  std::string text;
  std::optional<std::vector<float>> vector;
  std::vector<std::pair<std::string, std::string>> metadata;  // later entries replace earlier
  std::optional<std::vector<std::pair<std::string, float>>> sparse;
};

// The engine's own option and result records, used as they are: a new search option is a field
// of engine::TableSearchOptions and one line of the binding's argument conversion.
//   TableSearchOptions  arguments of `Table.search`, converted and with the BM25 rule applied
//   TableSearchResult   its answer; the binding writes the provenance record as pretty JSON text
//   SqlSearchResult     the rows of a SELECT; AnalyticsTable an aggregate SELECT, SHOW TABLES
//                       or SHOW MATERIALIZED VIEWS; SqlOutcome one SQL text's answer
using engine::DagRunStats;
using engine::TableSearchOptions;
using engine::TableSearchResult;
using engine::sql_dispatch::SqlOutcome;
using engine::sql_exec::SqlProjectedColumn;
using engine::sql_exec::SqlSearchResult;
using engine::sql_exec::SqlSelectResult;
using AnalyticsTable = engine::olap::AggregateTable;
// A table's on-disk index-build progress; the binding shows the state and phase by their names.
using engine::index_build_status::IndexBuildStatus;

// A parsed retrieval SELECT ready to run page by page. Defined by the implementation; owned by
// the `sql_stream` call that prepared it.
struct StreamStatement;
struct StreamStatementCloser {
  void operator()(StreamStatement* statement) const;
};
using StreamStatementPtr = std::unique_ptr<StreamStatement, StreamStatementCloser>;

struct PreparedStream {
  StreamStatementPtr statement;
  uint32_t first_offset = 0;  // the statement's own OFFSET, 0 without one
};

// ---- the calls -------------------------------------------------------------------------------
// The exceptions each call's failures become are in sdk/call_exceptions.cpp, one row a call.

// Opens (creating it when missing) the database directory `path`, already absolute: the
// engine, a reload of every table when `reload`, resumed index builds, the binder and the
// catalog (a catalog that fails to load is remembered, the open still succeeds).
Result<EnginePtr> open_database(const std::string& path, bool reload);

// The table-name check every method taking a table name runs first.
Result<void> check_table_name(const std::string& table);

// Makes sure the engine holds a table under exactly `table`; writes nothing.
Result<void> ensure_table(Engine& engine, const std::string& table);

// The SQL statement dispatcher over one text; `statement` is set to the kind of statement that
// ran (a failure's exception depends on it).
Result<SqlOutcome> execute_sql(Engine& engine, const std::string& sql,
                               engine::sql_dispatch::StatementKind& statement);

// Parses `sql` for streaming: its first statement must be a retrieval or scan SELECT without
// GROUP BY or EXPLAIN.
Result<PreparedStream> prepare_stream(Engine& engine, const std::string& sql);
// Runs the prepared SELECT once with its LIMIT and OFFSET replaced.
Result<SqlSelectResult> run_stream_page(Engine& engine, StreamStatement& statement,
                                              uint32_t limit, uint32_t offset);

// The last `limit` provenance records of the table's search log, oldest first, as JSON value
// trees.
Result<std::vector<base::json::Value>> read_search_log(Engine& engine,
                                                             const std::string& table,
                                                             uint64_t limit);

// (hits, misses) summed over the engine's caches.
Result<std::pair<uint64_t, uint64_t>> cache_stats(Engine& engine);

// Names of the database's tables.
Result<std::vector<std::string>> list_tables(Engine& engine);

// Stored documents of the ids, in the engine's order, deleted ids left out.
Result<std::vector<std::pair<uint64_t, IngestDoc>>> fetch_documents(
    Engine& engine, const std::string& table, const std::vector<uint64_t>& ids);

Result<void> begin_bulk_ingest(Engine& engine, const std::string& table);
Result<bool> bulk_ingest_active(Engine& engine, const std::string& table);
//
Result<void> finish_bulk_ingest(Engine& engine, const std::string& table, bool compact);
//
Result<void> resume_index_build(Engine& engine, const std::string& table, bool compact);

// The table's build status; none when there is nothing to read. Never loads the table.
Result<std::optional<IndexBuildStatus>> index_build_status(Engine& engine, const std::string& table);

// Adds the documents (ids assigned by the engine); the number added. The engine checks them whole
// before anything is written: a value that does not read as its column's declared type
// (ErrorKind::kInvalidValue), a vector of another length or with a value that is not finite
// (kInvalidInput).
Result<uint64_t> add_documents(Engine& engine, const std::string& table,
                                     std::vector<IngestDoc> docs);
// The same for documents the engine made (the Arrow conversion outside bulk-ingest mode).
Result<uint64_t> add_engine_documents(Engine& engine, const std::string& table,
                                            std::vector<index::IngestDoc> docs);

// Writes the record batches of one add_arrow call straight to segments of a table in bulk-ingest
// mode; the number of rows written. The engine checks the whole call before anything is written:
// a declared value that does not read (kInvalidValue); ids, vector lengths and values, columns
// (kInvalidInput); then the write itself.
Result<uint64_t> ingest_record_batches(Engine& engine, const std::string& table,
                                             const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches);

// One hybrid search over a table.
Result<TableSearchResult> run_table_search(Engine& engine, TableSearchOptions options);

}  // namespace nyvalo::sdk
