// A table's settings kept in its manifest (index mode, query mode, segment workers, declared column
// types), and the creation, marking, listing and dropping of table directories. Every function
// that creates, writes or removes files checks the table name first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/schema.h"
#include "engine/persist/ddl_text.h"
#include "engine/index_build/paths.h"
#include "storage/cache.h"
#include "storage/manifest.h"

namespace nyvalo::engine::persist {

// Readers: a manifest that cannot be stat'ed is missing and answers the default; one that is
// present but does not load answers its load message. The three settings the search path reads on
// every query are parsed once per manifest change (device, inode, size, modification time), kept
// in the engine's caches (`caches`; without them the manifest is read on each call).
Result<storage::manifest::IndexMode> table_index_mode(const Path& root, std::string_view table,
                                                      const storage::cache::StorageCaches* caches = nullptr);
Result<storage::QueryMode> table_query_mode(const Path& root, std::string_view table,
                                            const storage::cache::StorageCaches* caches = nullptr);
// Stored value (0 read as 1, no upper bound), else the processors available clamped to 1..32 (4
// when unknown).
Result<uint32_t> table_segment_workers(const Path& root, std::string_view table,
                                       const storage::cache::StorageCaches* caches = nullptr);
Status set_table_segment_workers(const Path& root, std::string_view table, uint32_t n);

// Empty for a missing or unloadable manifest.
std::map<std::string, core::ColumnTypeSpec> table_column_types(const Path& root, std::string_view table);
ColumnTypeList table_column_types_ordered(const Path& root, std::string_view table);
Status set_table_column_types(const Path& root, std::string_view table, const ColumnTypeList& columns);
Status alter_table_column_type(const Path& root, std::string_view table, std::string_view column,
                               const core::ColumnTypeSpec& spec);
Result<bool> table_needs_typed_segment_rewrite(const Path& root, std::string_view table);

// Saves the default manifest when none exists (only when stat says "not found"; any other stat
// failure is returned rather than answered by overwriting a manifest).
Status ensure_table_on_disk(const Path& root, std::string_view table);
Status mark_table_segment_only(const Path& root, std::string_view table);

// Directories of the root holding manifest.json (or one that was lost, see manifest_lost), and
// the materialized views, sorted, unique.
Result<std::vector<std::string>> list_tables(const Path& root);

// Whether the table's manifest.json is missing while the folder holds segment files ("seg_" ...
// ".parquet") and a checkpoint or tombstone file, which only a table with a manifest writes. (The
// segment file of a first flush that stopped before writing the manifest is no table yet.)
bool manifest_lost(const Path& root, std::string_view table);

// Refuses writes to a table whose manifest was lost: a write would start a new manifest over rows
// it does not know ("{manifest path}: missing while the table's segments folder holds segment
// files; writes to table {} are refused until it is restored").
Status check_manifest_kept(const Path& root, std::string_view table);
// Drops the view of that name when there is one, else the table directory (missing: success).
Status drop_table(const Path& root, std::string_view table);

}  // namespace nyvalo::engine::persist
