// The engine's side of the aggregate path and the WHERE filter: whether a table exists, and its
// live rows as scan parts or as columns, over a DagRunner.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "engine/expr/table_source.h"

namespace nyvalo::engine {
struct DagRunner;
}  // namespace nyvalo::engine

namespace nyvalo::engine::sql_exec {

// Whether the table exists: held in memory (created or written to), or on disk with its manifest
// (or a lost one, see persist::manifest_lost), or a materialized view of that name.
bool table_exists(const DagRunner& runner, std::string_view table);

// Whether `table` is a stored table: table_exists without the materialized views.
bool stored_table_exists(const DagRunner& runner, std::string_view table);

// Whether `name` is a materialized view (never on an engine without a folder).
bool view_exists(const DagRunner& runner, std::string_view name);

// Refuses a name that is no stored table with "unknown table {}" (not found), before anything is
// written: tables and materialized views share one namespace, and a view is no table here.
Status check_table_exists(const DagRunner& runner, std::string_view table);

// Refuses a new table under the name of a materialized view: "materialized view {} already exists".
Status check_table_name_free(const DagRunner& runner, std::string_view table);

// The live rows of a table as scan parts: one per present segment file for a table kept in
// segments (or with nothing in memory), else the in-memory rows as one part.
Result<olap::ScanPlan> scan_plan_for(DagRunner& runner, std::string_view table);

// The live rows of a table as columns of `fields`, built on first use and kept by the table: the
// documents in memory as one part, or for a table read from segments one part per row group of
// each present segment file (one per file when the file's layout cannot be read by row group).
// With a WHERE (its field slots naming the first fields), row groups whose statistics show that
// none of their rows can pass are left out. None when a segment file cannot be identified.
Result<std::optional<std::vector<olap::ColumnScan>>> column_scan_for(
    DagRunner& runner, std::string_view table, std::span<const std::string> fields,
    const metadata_filter::CompiledPredicate* where = nullptr);

// What the aggregate path and the WHERE filter read of the engine's tables, over `runner`
// (borrowed for the life of the source). Its search_ids is left empty: the caller that runs
// a statement's search sets it.
olap::OlapSource olap_source_for(DagRunner& runner);

}  // namespace nyvalo::engine::sql_exec
