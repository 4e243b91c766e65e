// The pieces a SELECT read from the table's columns shares between its scans: which metadata
// columns the select list shows, the documents of the page taken from the rows a scan kept, and
// the ORDER BY ranks of a column's values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"
#include "core/schema.h"
#include "engine/expr/metadata_filter.h"
#include "engine/olap/column_filter.h"
#include "engine/expr/table_source.h"
#include "engine/sql_exec/rows.h"
#include "index/table_columns.h"
#include "sql/ast.h"

namespace nyvalo::engine {
struct DagRunner;
}  // namespace nyvalo::engine

namespace nyvalo::engine::sql_exec {

// The rows a column scan kept, for the page's projection: the scanned parts (the shown columns
// last in each part's columns) and each kept id's part and slot.
struct KeptRows {
  std::vector<olap::ColumnScan> parts;
  std::vector<std::string> shown;
  std::unordered_map<uint64_t, std::pair<uint32_t, size_t>> slots;
};

// The metadata columns the select list shows, when it shows nothing but the row id, the score and
// plain metadata columns (so the page can be read from columns); none otherwise.
std::optional<std::vector<std::string>> shown_columns(const sql::SelectStmt& stmt);

// The page's documents as the projection reads them, from the kept rows' columns; none unless
// every page id was kept.
std::optional<StatementDocs> kept_page_docs(const KeptRows& kept, std::span<const uint64_t> page);

// The WHERE of a table scan compiled over the table's declared types (the row id typed int), the
// fields it reads named in `slots`; none without a WHERE.
Result<std::optional<metadata_filter::CompiledPredicate>> scan_predicate(const DagRunner& runner,
                                                                         const sql::SelectStmt& stmt,
                                                                         scalar::FieldSlots& slots);

// Per part, the WHERE as a column filter over the part's first `slot_count` columns (none without a
// WHERE); none at all when some part's filter cannot be compiled (a function comparison).
std::optional<std::vector<std::optional<olap::ColumnFilter>>> part_filters(
    std::span<const olap::ColumnScan> parts, const std::optional<metadata_filter::CompiledPredicate>& predicate,
    size_t slot_count, int64_t now_ms);

// The ORDER BY ranks of a column's codes under the key type and direction (order_key_ranks;
// code 0, a row without the field, orders by the empty text), kept by the column until it gains
// a value; none when the values are in no strict weak order under the type.
const std::optional<std::vector<uint32_t>>& key_ranks(const index::TextColumn& column, core::ColumnType type,
                                                      bool descending);

}  // namespace nyvalo::engine::sql_exec
