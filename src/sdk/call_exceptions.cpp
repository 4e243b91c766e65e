#include "sdk/call_exceptions.h"

namespace nyvalo::sdk {

namespace {

// One call's exceptions: `invalid` for the caller's input (kInvalidInput), `value` for a value
// that does not read as its declared column's type (kInvalidValue), `not_found` for a table or
// record the call names that is not there, `other` for every other kind (failed).
struct CallRow {
  Call call;
  ExceptionKind other;
  ExceptionKind invalid;
  ExceptionKind value;
  ExceptionKind not_found;
};

using enum ExceptionKind;

constexpr CallRow kRows[] = {
    {Call::kOpen, kOsError, kOsError, kOsError, kOsError},
    {Call::kTableName, kValueError, kValueError, kValueError, kValueError},
    {Call::kListTables, kOsError, kOsError, kOsError, kOsError},
    {Call::kCreateTable, kValueError, kValueError, kValueError, kValueError},
    {Call::kTable, kRuntimeError, kRuntimeError, kRuntimeError, kRuntimeError},
    {Call::kFetchDocuments, kOsError, kOsError, kOsError, kOsError},
    {Call::kBeginBulkIngest, kOsError, kOsError, kOsError, kOsError},
    {Call::kBulkIngestActive, kOsError, kOsError, kOsError, kOsError},
    {Call::kFinishBulkIngest, kOsError, kOsError, kOsError, kOsError},
    {Call::kResumeIndexBuild, kOsError, kOsError, kOsError, kOsError},
    // Documents refused for their content are ValueError; the engine's own failures OSError.
    {Call::kAdd, kOsError, kValueError, kValueError, kOsError},
    // In bulk-ingest mode every failure of a batch is OSError, except a declared value that does
    // not read, which is ValueError on every call.
    {Call::kAddBulk, kOsError, kOsError, kValueError, kOsError},
    {Call::kSearch, kRuntimeError, kRuntimeError, kRuntimeError, kRuntimeError},
    {Call::kSearchLog, kRuntimeError, kRuntimeError, kRuntimeError, kRuntimeError},
    {Call::kCacheStats, kRuntimeError, kRuntimeError, kRuntimeError, kRuntimeError},
    {Call::kIndexBuildStatus, kRuntimeError, kRuntimeError, kRuntimeError, kRuntimeError},
    {Call::kSql, kValueError, kValueError, kValueError, kValueError},
    // DROP TABLE of a table that is not there is refused like every other statement's.
    {Call::kSqlTableFiles, kOsError, kOsError, kOsError, kValueError},
    {Call::kSqlStream, kValueError, kValueError, kValueError, kValueError},
};

}  // namespace

ExceptionKind exception_for(Call call, base::ErrorKind kind) {
  if (kind == base::ErrorKind::kOutOfMemory) return kMemoryError;
  for (const CallRow& row : kRows) {
    if (row.call != call) continue;
    switch (kind) {
      case base::ErrorKind::kInvalidInput:
        return row.invalid;
      case base::ErrorKind::kInvalidValue:
        return row.value;
      case base::ErrorKind::kNotFound:
        return row.not_found;
      default:
        return row.other;
    }
  }
  return kRuntimeError;
}

}  // namespace nyvalo::sdk
