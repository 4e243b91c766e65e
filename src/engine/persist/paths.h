// Where every file of a table directory lives: the one place a file name of the table layout is
// spelled, and the check every entry point applies to a table or view name before it touches the
// disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/file_io.h"
#include "base/result.h"

namespace nyvalo::engine::persist {

using Path = std::filesystem::path;

// The lock file in the database folder that an open database holds (base::lock_folder).
inline constexpr std::string_view kLockFileName = "nyvalo.lock";

// Refuses names that would not stay one directory below the root or that are the database's own
// entries: "", ".", "..", any "/", "\\" or NUL, "_views", "catalog.json", "_search_log.ndjson",
// the lock file, and any name ending in ".tmp" (the temporary files). Message: "invalid table
// name {}".
Status check_table_name(std::string_view table);
// The same rules for a materialized view; message "invalid view name {}".
Status check_view_name(std::string_view view);

// The segment file name without a trailing ".parquet" (used whole when it does not end so).
std::string_view segment_stem(std::string_view segment);

// <root>/<table>, and the table's folders.
Path table_dir(const Path& root, std::string_view table);
Path indexes_dir(const Path& root, std::string_view table);

// Table-level index files in <table>/indexes/.
Path bm25_table_bin_path(const Path& root, std::string_view table);
Path sparse_table_bin_path(const Path& root, std::string_view table);
Path table_vectors_bin_path(const Path& root, std::string_view table);
Path table_hnsw_bin_path(const Path& root, std::string_view table);
Path table_diskann_bin_path(const Path& root, std::string_view table);
// shard_{:02}.hnsw.bin (three or more digits from shard 100 on).
Path segment_hnsw_shard_path(const Path& root, std::string_view table, uint32_t shard);
Path table_bm25_route_path(const Path& root, std::string_view table);
Path tombstones_path(const Path& root, std::string_view table);
// indexes/table_indexes.json: the segments the table-level index files were written from.
Path table_index_coverage_path(const Path& root, std::string_view table);

// Per-segment index files, named after the segment's stem.
Path segment_bm25_bin_path(const Path& root, std::string_view table, std::string_view segment);
Path segment_bm25_lex_path(const Path& root, std::string_view table, std::string_view segment);

// Whose per-segment BM25 file a path is, read back from its place in the layout:
// <root>/<table>/indexes/<stem>.bm25.bin gives root, table and the segment "<stem>.parquet".
struct SegmentFileOwner {
  Path root;
  std::string table;
  std::string segment;
};
std::optional<SegmentFileOwner> segment_of_bm25_bin_path(const Path& path);
Path segment_vectors_bin_path(const Path& root, std::string_view table, std::string_view segment);
Path segment_quant_bin_path(const Path& root, std::string_view table, std::string_view segment);
// The proximity graph of one segment's vectors, written with its raw vector file.
Path segment_graph_bin_path(const Path& root, std::string_view table, std::string_view segment);
Path segment_turboquant_bin_path(const Path& root, std::string_view table, std::string_view segment);

// <table>/_search_log.ndjson.
Path search_log_path(const Path& root, std::string_view table);

// Whether the file's metadata can be read (symbolic links followed); any failure counts as absent.
using base::is_present;

}  // namespace nyvalo::engine::persist
