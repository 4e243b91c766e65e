// Which Python exception a failed call raises: one row per call of the module, each naming the
// exception every kind of failure becomes for that call. The engine gives a failure its kind
// where it happens; only this table turns kinds into exceptions.
#pragma once

#include <cstdint>

#include "base/result.h"

namespace nyvalo::sdk {

// Exception kinds a failure can become at the Python boundary.
enum class ExceptionKind : uint8_t { kOsError, kValueError, kRuntimeError, kTypeError, kMemoryError };

// The module's calls that raise an engine failure. The SQL statements SHOW TABLES and DROP TABLE
// raise apart from the other statements.
enum class Call : uint8_t {
  kOpen,               // connect, local, Database(path)
  kTableName,          // the name check of every method taking a table name
  kListTables,
  kCreateTable,        // Database.create_table and Database.reindex (SQL statements underneath)
  kTable,              // Database.table
  kFetchDocuments,
  kBeginBulkIngest,
  kBulkIngestActive,
  kFinishBulkIngest,
  kResumeIndexBuild,
  kAdd,                // Table.add, and Table.add_arrow outside bulk-ingest mode
  kAddBulk,            // Table.add_arrow and Table.add in bulk-ingest mode
  kSearch,             // Table.search
  kSearchLog,
  kCacheStats,
  kIndexBuildStatus,
  kSql,                // Database.sql, every statement but the two below
  kSqlTableFiles,      // Database.sql: SHOW TABLES, DROP TABLE
  kSqlStream,          // Database.sql_stream: preparing it and each page
};

// The exception of a failure of `kind` met by `call`. Running out of memory is MemoryError on
// every call.
ExceptionKind exception_for(Call call, base::ErrorKind kind);

}  // namespace nyvalo::sdk
