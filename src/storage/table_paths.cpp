/*
 * Builds every path of a database folder from the name constants in the header, and reads names
 * back. Table paths hang off table_dir, table-level index files off indexes_dir through
 * index_file, and per-segment index files put a suffix after the segment's stem. The parsers run
 * the other way: number_between recovers the number inside a "seg_" or "shard_" name, and
 * segment_of_index_file reads root, table and segment back from a per-segment index path.
 * segment_file_path joins only plain file names, and sync_written_file makes a written file and
 * its folder entry durable.
 */
#include "storage/table_paths.h"

#include "base/file_io.h"
#include "base/text_format.h"
#include "core/schema.h"

namespace nyvalo::storage {

namespace {

// The builders and the parsers share these prefix and suffix pairs, so a name made by
// segment_file_name or shard_graph_file_name has the form its parser looks for.
constexpr std::string_view kSegmentPrefix = "seg_";
constexpr std::string_view kSegmentSuffix = ".parquet";
constexpr std::string_view kShardPrefix = "shard_";
constexpr std::string_view kShardSuffix = ".hnsw.bin";

bool has_form(std::string_view name, std::string_view prefix, std::string_view suffix) {
  return name.starts_with(prefix) && name.ends_with(suffix);
}

// The decimal number between `prefix` and `suffix`; none when the name has not that form.
std::optional<uint32_t> number_between(std::string_view name, std::string_view prefix, std::string_view suffix) {
  // The length test turns away a name made of prefix and suffix alone, such as "seg_.parquet" (12
  // characters, 4 + 8), and keeps the substr length below from going negative when prefix and
  // suffix overlap.
  if (name.size() <= prefix.size() + suffix.size() || !has_form(name, prefix, suffix)) return std::nullopt;
  // The middle text goes to core::parse_u32_decimal, whose answer decides the result:
  // "seg_00042.parquet" (17 characters) passes substr(4, 5), which is "00042".
  return core::parse_u32_decimal(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
}

Path index_file(const Path& root, std::string_view table, std::string_view name) {
  return indexes_dir(root, table) / name;
}

Path segment_index_file(const Path& root, std::string_view table, std::string_view segment,
                        std::string_view suffix) {
  // segment_stem drops ".parquet", so "seg_00007.parquet" with kSegmentBm25Suffix gives
  // indexes/seg_00007.bm25.bin; a segment name without that ending is used whole.
  std::string name(segment_stem(segment));
  name += suffix;
  return index_file(root, table, name);
}

}  // namespace

std::string segment_file_name(uint32_t number) {
  // {:05} pads to at least five digits: 42 gives "seg_00042.parquet", and 123456 gives
  // "seg_123456.parquet", which still has the form segment_file_number reads.
  return base::format_text("{}{:05}{}", kSegmentPrefix, number, kSegmentSuffix);
}
std::optional<uint32_t> segment_file_number(std::string_view name) {
  return number_between(name, kSegmentPrefix, kSegmentSuffix);
}
bool has_segment_file_form(std::string_view name) { return has_form(name, kSegmentPrefix, kSegmentSuffix); }
std::string_view segment_stem(std::string_view segment) {
  // Only one trailing ".parquet" is removed: "a.parquet.parquet" gives "a.parquet".
  if (segment.ends_with(kSegmentSuffix)) segment.remove_suffix(kSegmentSuffix.size());
  return segment;
}

std::string shard_graph_file_name(uint32_t shard) {
  // Shard 3 gives "shard_03.hnsw.bin"; shard 100 gives "shard_100.hnsw.bin".
  return base::format_text("{}{:02}{}", kShardPrefix, shard, kShardSuffix);
}
std::optional<uint32_t> shard_graph_file_number(std::string_view name) {
  return number_between(name, kShardPrefix, kShardSuffix);
}
bool has_shard_graph_file_form(std::string_view name) { return has_form(name, kShardPrefix, kShardSuffix); }

// Every table path below is built on this join of root and table name.
Path table_dir(const Path& root, std::string_view table) { return root / std::string(table); }
Path manifest_path(const Path& root, std::string_view table) { return table_dir(root, table) / kManifestFileName; }
Path segments_dir(const Path& root, std::string_view table) { return table_dir(root, table) / kSegmentsDirName; }
Path search_log_path(const Path& root, std::string_view table) { return table_dir(root, table) / kSearchLogFileName; }
Path wal_dir(const Path& root, std::string_view table) { return table_dir(root, table) / kWalDirName; }
// The flush, compaction and checkpoint files all sit in the table's wal/ folder.
Path flush_log_path(const Path& root, std::string_view table) { return wal_dir(root, table) / kFlushLogFileName; }
Path compaction_log_path(const Path& root, std::string_view table) {
  return wal_dir(root, table) / kCompactionLogFileName;
}
Path checkpoint_path(const Path& root, std::string_view table) { return wal_dir(root, table) / kCheckpointFileName; }
Path indexes_dir(const Path& root, std::string_view table) { return table_dir(root, table) / kIndexesDirName; }
Path tombstones_path(const Path& root, std::string_view table) { return index_file(root, table, kTombstonesFileName); }
Path build_status_path(const Path& root, std::string_view table) {
  return index_file(root, table, kBuildStatusFileName);
}
Path build_manifest_path(const Path& root, std::string_view table) {
  return index_file(root, table, kBuildManifestFileName);
}
Path table_index_coverage_path(const Path& root, std::string_view table) {
  return index_file(root, table, kIndexCoverageFileName);
}

Path bm25_table_bin_path(const Path& root, std::string_view table) { return index_file(root, table, kBm25FileName); }
Path sparse_table_bin_path(const Path& root, std::string_view table) {
  return index_file(root, table, kSparseFileName);
}
Path table_vectors_bin_path(const Path& root, std::string_view table) {
  return index_file(root, table, kVectorsFileName);
}
Path table_hnsw_bin_path(const Path& root, std::string_view table) { return index_file(root, table, kHnswFileName); }
Path table_diskann_bin_path(const Path& root, std::string_view table) {
  return index_file(root, table, kDiskannFileName);
}
Path table_bm25_route_path(const Path& root, std::string_view table) {
  return index_file(root, table, kBm25RouteFileName);
}
Path segment_hnsw_shard_path(const Path& root, std::string_view table, uint32_t shard) {
  return index_file(root, table, shard_graph_file_name(shard));
}

Path segment_bm25_bin_path(const Path& root, std::string_view table, std::string_view segment) {
  return segment_index_file(root, table, segment, kSegmentBm25Suffix);
}
Path segment_bm25_lex_path(const Path& root, std::string_view table, std::string_view segment) {
  return segment_index_file(root, table, segment, kSegmentLexiconSuffix);
}
Path segment_vectors_bin_path(const Path& root, std::string_view table, std::string_view segment) {
  return segment_index_file(root, table, segment, kSegmentVectorsSuffix);
}
Path segment_quant_bin_path(const Path& root, std::string_view table, std::string_view segment) {
  return segment_index_file(root, table, segment, kSegmentQuantSuffix);
}
// Only the file name's ending is compared, so the folder it sits in plays no part in the choice.
SegmentVectorCodec segment_vector_codec(const Path& path) {
  return path.filename().native().ends_with(kSegmentQuantSuffix) ? SegmentVectorCodec::kQuant8
                                                                 : SegmentVectorCodec::kRaw;
}
Path segment_graph_bin_path(const Path& root, std::string_view table, std::string_view segment) {
  return segment_index_file(root, table, segment, kSegmentGraphSuffix);
}
Path segment_turboquant_bin_path(const Path& root, std::string_view table, std::string_view segment) {
  return segment_index_file(root, table, segment, kSegmentTurboquantSuffix);
}

namespace {

// Reads the layout backwards: /db/docs/indexes/seg_00007.bm25.bin with kSegmentBm25Suffix gives
// root /db, table "docs" and segment "seg_00007.parquet".
std::optional<SegmentFileOwner> segment_of_index_file(const Path& path, std::string_view suffix) {
  const std::string file = path.filename().string();
  const Path indexes = path.parent_path();
  // Both the suffix and the parent folder name "indexes" must match, so a file with the suffix in
  // any other folder gives none.
  if (!file.ends_with(suffix) || indexes.filename() != kIndexesDirName) return std::nullopt;
  const Path table = indexes.parent_path();
  // A path with no table folder above indexes/, such as "indexes/x.bm25.bin", gives none.
  if (table.filename().empty()) return std::nullopt;
  std::string segment = file.substr(0, file.size() - suffix.size());
  // The segment name is rebuilt as the stem plus ".parquet", the ending segment_stem removed when
  // the path was built.
  segment += kSegmentSuffix;
  return SegmentFileOwner{table.parent_path(), table.filename().string(), std::move(segment)};
}

}  // namespace

std::optional<SegmentFileOwner> segment_of_bm25_bin_path(const Path& path) {
  return segment_of_index_file(path, kSegmentBm25Suffix);
}

std::optional<SegmentFileOwner> segment_of_graph_bin_path(const Path& path) {
  return segment_of_index_file(path, kSegmentGraphSuffix);
}

std::optional<SegmentFileOwner> segment_of_vectors_bin_path(const Path& path) {
  return segment_of_index_file(path, kSegmentVectorsSuffix);
}

Path views_dir(const Path& root) { return root / kViewsDirName; }
Path view_data_path(const Path& root, std::string_view folder) {
  return views_dir(root) / std::string(folder) / kViewDataFileName;
}

bool is_plain_file_name(std::string_view name) {
  // "." and ".." would name the folder itself or its parent, so neither counts as a file name.
  if (name.empty() || name == "." || name == "..") return false;
  // A '/' would step into another folder, and a NUL would cut the name short where the C file
  // calls read it.
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

Result<Path> segment_file_path(const Path& dir, std::string_view name) {
  // Names read from a manifest or log pass through this check before any join, so a refused name
  // never becomes a path.
  if (!is_plain_file_name(name)) return Err(base::format_text("invalid segment name {}", name));
  return dir / Path(std::string(name));
}

Status sync_written_file(const Path& path) {
  // The file's contents are synced first, then its folder, so after a crash both the bytes and the
  // name that reaches them survive.
  NYVALO_TRY(base::fsync_file(path));
  Path dir = path.parent_path();
  // A bare file name has an empty parent; the current folder is the one holding its entry.
  if (dir.empty()) dir = ".";
  return base::fsync_directory(dir);
}

}  // namespace nyvalo::storage
