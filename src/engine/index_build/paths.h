// Where every file of a table directory lives, as the engine names it: the layout's names and
// paths come from storage/table_paths; this adds the check every entry point applies to a table
// or view name before it touches the disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/file_io.h"
#include "base/result.h"
#include "storage/table_paths.h"

namespace nyvalo::engine::persist {

using Path = std::filesystem::path;

// The lock file in the database folder that an open database holds (base::lock_folder).
using storage::kLockFileName;

// Refuses names that would not stay one directory below the root or that are the database's own
// entries: "", ".", "..", any "/", "\\" or NUL, "_views", "catalog.json", "_search_log.ndjson",
// the lock file, and any name ending in ".tmp" (the temporary files). Message: "invalid table
// name {}".
Status check_table_name(std::string_view table);
// The same rules for a materialized view; message "invalid view name {}".
Status check_view_name(std::string_view view);

// The segment file name without a trailing ".parquet" (used whole when it does not end so).
using storage::segment_stem;

// <root>/<table>, and the table's folders.
using storage::indexes_dir;
using storage::table_dir;

// Table-level index files in <table>/indexes/.
using storage::bm25_table_bin_path;
using storage::segment_hnsw_shard_path;  // shard_{:02}.hnsw.bin (three or more digits from 100 on)
using storage::sparse_table_bin_path;
using storage::table_bm25_route_path;
using storage::table_diskann_bin_path;
using storage::table_hnsw_bin_path;
using storage::table_vectors_bin_path;
using storage::tombstones_path;
// indexes/table_indexes.json: the segments the table-level index files were written from.
using storage::table_index_coverage_path;

// Per-segment index files, named after the segment's stem.
using storage::segment_bm25_bin_path;
using storage::segment_bm25_lex_path;
using storage::segment_graph_bin_path;  // the proximity graph of one segment's vectors
using storage::segment_quant_bin_path;
using storage::segment_turboquant_bin_path;
using storage::segment_vectors_bin_path;

// Whose per-segment BM25 file a path is, read back from its place in the layout.
using storage::segment_of_bm25_bin_path;
using storage::segment_of_graph_bin_path;
using storage::SegmentFileOwner;

// <table>/_search_log.ndjson.
using storage::search_log_path;

// Whether the file's metadata can be read (symbolic links followed); any failure counts as absent.
using base::is_present;

}  // namespace nyvalo::engine::persist
