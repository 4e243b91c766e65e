// What the aggregate path and the WHERE filter need of the engine, as a struct of callbacks: the
// engine fills it with a few lines over its own tables, tests with an in-memory fake. Borrowed by
// each call; the callbacks own whatever state they capture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "engine/expr/value.h"
#include "index/table_columns.h"
#include "sql/ast.h"
#include "storage/columnar/schema.h"

namespace nyvalo::engine::metadata_filter {
struct CompiledPredicate;
}  // namespace nyvalo::engine::metadata_filter

namespace nyvalo::engine::olap {

using MetadataMap = storage::columnar::MetadataMap;

// One live row of a projected scan: its id and the values of the requested columns, in request
// order (absent where the row has no such field). The values live until the visitor returns.
using ProjectedRowVisitor =
    std::function<Status(uint64_t id, std::span<const std::optional<std::string_view>> values)>;

// One fetched document: its id and its metadata map, borrowed for the call.
using DocumentVisitor = std::function<void(uint64_t id, const MetadataMap& metadata)>;

// The live rows of a table split into parts (segments, the in-memory rows) that can be scanned
// independently and at the same time. Visiting every part in order visits every live row once,
// deleted ids skipped.
struct ScanPlan {
  size_t parts = 0;
  // Visits the rows of one part in their stored order, reading only `columns` where the layout
  // allows; a visitor error ends the part with that message. Called from several threads at
  // once, each with a different part.
  std::function<Status(size_t part, std::span<const std::string> columns,
                       const ProjectedRowVisitor& visit)>
      scan_part;
};

// One part of a table's rows as dictionary-encoded metadata columns (the documents held in memory,
// or one row group of a segment file), borrowed for one statement: the table must not change
// meanwhile.
struct ColumnScan {
  std::span<const uint64_t> ids;                  // slot -> id
  std::span<const uint8_t> live;                  // slot -> 1 for a live row, deleted ids cleared
  std::vector<uint8_t> own_live;                  // the flags `live` points into, when copied
  std::vector<const index::TextColumn*> columns;  // in the order asked for
  std::shared_ptr<const void> keep;               // holds what the spans point into, when shared
  bool ascending = false;                         // the live slots' ids ascend with the slot
};

struct OlapSource {
  // The table's declared column types (empty for an in-memory engine or an unknown table).
  std::function<scalar::ColumnTypeMap(std::string_view table)> column_types;
  // Live row count from the stored counts, without reading a row.
  std::function<Result<uint64_t>(std::string_view table)> table_row_count;
  // Registers an unknown table name as an empty in-memory table.
  std::function<void(std::string_view table)> ensure_table;
  // The parts of a live-row scan; its message fails the caller.
  std::function<Result<ScanPlan>(std::string_view table)> plan_scan;
  // The live rows of the table as columns of `fields`, part by part in scan order (visiting
  // every part visits every live row once); none when the rows cannot be read as columns. With
  // a WHERE (compiled with its field slots naming the first fields), parts none of whose rows can
  // pass it may be left out.
  std::function<Result<std::optional<std::vector<ColumnScan>>>(
      std::string_view table, std::span<const std::string> fields, const metadata_filter::CompiledPredicate* where)>
      column_scan;
  // Visits the stored documents of the ids in one call (deleted and unknown ids are not visited).
  std::function<Status(std::string_view table, std::span<const uint64_t> ids,
                       const DocumentVisitor& visit)>
      fetch_documents;
  // Runs a retrieval SELECT and answers the ids of its returned rows in order.
  std::function<Result<std::vector<uint64_t>>(const sql::SelectStmt& stmt)> search_ids;
};

}  // namespace nyvalo::engine::olap
