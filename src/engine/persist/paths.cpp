/*
 * Maps a database root, a table name and a segment name to that table's folder, its indexes folder
 * and the files in it. Per-segment files are named after the segment without ".parquet" plus a
 * fixed suffix. It also checks table and view names so that a name cannot leave its folder or take
 * a reserved name. It can recover a segment's owner from a BM25 file path.
 */
#include "engine/persist/paths.h"

#include "base/text_format.h"
#include "storage/tombstones.h"

namespace nyvalo::engine::persist {

namespace {

// Table and view names are checked by the same rule.
bool is_valid_entry_name(std::string_view name) {
  // An empty name, "." or ".." would make table_dir resolve to the root itself or its parent
  // rather than a new entry.
  if (name.empty() || name == "." || name == "..") return false;
  // Rejects '/', '\\' and the NUL byte; the explicit length 3 is needed because a plain literal
  // would end at the NUL.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  // Temporary files of the database end in ".tmp" (base::temporary_path), so no table folder
  // can stand where one of them is written.
  if (name.ends_with(".tmp")) return false;
  // Reserved entry names are refused, so a table or view cannot take the name of one of these
  // files or folders.
  return name != "_views" && name != "catalog.json" && name != "_search_log.ndjson" && name != kLockFileName;
}

Path index_file(const Path& root, std::string_view table, std::string_view name) {
  return indexes_dir(root, table) / std::string(name);
}

// For example, segment "s1.parquet" with suffix ".bm25.bin" gives indexes/s1.bm25.bin, and a
// segment name without ".parquet" is used as is.
Path segment_file(const Path& root, std::string_view table, std::string_view segment, std::string_view suffix) {
  std::string name(segment_stem(segment));
  name += suffix;
  return index_file(root, table, name);
}

}  // namespace

Status check_table_name(std::string_view table) {
  if (!is_valid_entry_name(table)) return Err(base::format_text("invalid table name {}", table));
  return {};
}

Status check_view_name(std::string_view view) {
  if (!is_valid_entry_name(view)) return Err(base::format_text("invalid view name {}", view));
  return {};
}

// Only one trailing ".parquet" is removed, so "a.parquet.parquet" gives "a.parquet".
std::string_view segment_stem(std::string_view segment) {
  constexpr std::string_view kSuffix = ".parquet";
  if (segment.ends_with(kSuffix)) segment.remove_suffix(kSuffix.size());
  return segment;
}

Path table_dir(const Path& root, std::string_view table) { return root / std::string(table); }
Path indexes_dir(const Path& root, std::string_view table) { return table_dir(root, table) / "indexes"; }

Path bm25_table_bin_path(const Path& root, std::string_view table) { return index_file(root, table, "bm25.bin"); }
Path sparse_table_bin_path(const Path& root, std::string_view table) { return index_file(root, table, "sparse.bin"); }
Path table_vectors_bin_path(const Path& root, std::string_view table) {
  return index_file(root, table, "vectors.bin");
}
Path table_hnsw_bin_path(const Path& root, std::string_view table) { return index_file(root, table, "hnsw.bin"); }
Path table_diskann_bin_path(const Path& root, std::string_view table) {
  return index_file(root, table, "diskann.bin");
}
Path segment_hnsw_shard_path(const Path& root, std::string_view table, uint32_t shard) {
  // Shard 3 gives "shard_03.hnsw.bin"; from shard 100 on, the number simply takes three digits.
  return index_file(root, table, base::format_text("shard_{:02}.hnsw.bin", shard));
}
Path table_bm25_route_path(const Path& root, std::string_view table) {
  return index_file(root, table, "bm25.route.bin");
}
Path tombstones_path(const Path& root, std::string_view table) {
  return storage::tombstones::path_for_table(root, table);
}

Path table_index_coverage_path(const Path& root, std::string_view table) {
  return indexes_dir(root, table) / "table_indexes.json";
}

Path segment_bm25_bin_path(const Path& root, std::string_view table, std::string_view segment) {
  return segment_file(root, table, segment, ".bm25.bin");
}
// Inverts segment_bm25_bin_path: "/db/docs/indexes/s1.bm25.bin" gives root "/db", table "docs" and
// segment "s1.parquet". Any other shape gives nullopt.
std::optional<SegmentFileOwner> segment_of_bm25_bin_path(const Path& path) {
  constexpr std::string_view kSuffix = ".bm25.bin";
  const std::string file = path.filename().string();
  const Path indexes = path.parent_path();
  if (!file.ends_with(kSuffix) || indexes.filename() != "indexes") return std::nullopt;
  const Path table = indexes.parent_path();
  // A path with nothing above "indexes", such as "indexes/x.bm25.bin", has an empty table name and
  // is rejected.
  if (table.filename().empty()) return std::nullopt;
  return SegmentFileOwner{table.parent_path(), table.filename().string(),
                          file.substr(0, file.size() - kSuffix.size()) + ".parquet"};
}

Path segment_bm25_lex_path(const Path& root, std::string_view table, std::string_view segment) {
  return segment_file(root, table, segment, ".bm25.lex.bin");
}
// The vector-derived files share the ".vectors" stem, so segment s has s.vectors.bin,
// s.vectors.q.bin, s.vectors.hnsw.bin and s.vectors.tq.bin side by side.
Path segment_vectors_bin_path(const Path& root, std::string_view table, std::string_view segment) {
  return segment_file(root, table, segment, ".vectors.bin");
}
Path segment_quant_bin_path(const Path& root, std::string_view table, std::string_view segment) {
  return segment_file(root, table, segment, ".vectors.q.bin");
}
Path segment_graph_bin_path(const Path& root, std::string_view table, std::string_view segment) {
  return segment_file(root, table, segment, ".vectors.hnsw.bin");
}
Path segment_turboquant_bin_path(const Path& root, std::string_view table, std::string_view segment) {
  return segment_file(root, table, segment, ".vectors.tq.bin");
}

// The search log sits in the table folder itself, not under indexes.
Path search_log_path(const Path& root, std::string_view table) {
  return table_dir(root, table) / "_search_log.ndjson";
}

}  // namespace nyvalo::engine::persist
