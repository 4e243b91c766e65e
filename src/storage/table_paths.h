// The file names of a database folder: the one place every name of a table's layout is spelled,
// with the paths built from them; the checked join that refuses a name from a manifest or log
// which is not a plain file name, so no stored name can reach outside its folder; and the sync
// that makes a written file durable before anything names it.
//
//   <root>/nyvalo.lock                          held while a database is open
//   <root>/_views/<view>/data.json              a materialized view
//   <root>/<table>/manifest.json                the table manifest (and the table's settings)
//   <root>/<table>/_search_log.ndjson           the search log
//   <root>/<table>/segments/seg_<n>.parquet     the segments
//   <root>/<table>/wal/flush.jsonl, compaction.jsonl, checkpoint.json
//   <root>/<table>/indexes/                     tombstones, build records and index files
//
// (The catalog, "catalog.json" in the database folder, is named by the SQL catalog store.)
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace nyvalo::storage {

using Path = std::filesystem::path;

// Entries of the database folder.
inline constexpr std::string_view kLockFileName = "nyvalo.lock";
inline constexpr std::string_view kViewsDirName = "_views";
inline constexpr std::string_view kViewDataFileName = "data.json";

// Entries of a table folder.
inline constexpr std::string_view kManifestFileName = "manifest.json";
inline constexpr std::string_view kSearchLogFileName = "_search_log.ndjson";
inline constexpr std::string_view kSegmentsDirName = "segments";
inline constexpr std::string_view kWalDirName = "wal";
inline constexpr std::string_view kIndexesDirName = "indexes";

// Logs in wal/.
inline constexpr std::string_view kFlushLogFileName = "flush.jsonl";
inline constexpr std::string_view kCompactionLogFileName = "compaction.jsonl";
inline constexpr std::string_view kCheckpointFileName = "checkpoint.json";

// Table records and table-level index files in indexes/.
inline constexpr std::string_view kTombstonesFileName = "tombstones.bin";
inline constexpr std::string_view kBuildStatusFileName = "build_status.json";
inline constexpr std::string_view kBuildManifestFileName = "build_manifest.json";
inline constexpr std::string_view kIndexCoverageFileName = "table_indexes.json";
inline constexpr std::string_view kBm25FileName = "bm25.bin";
inline constexpr std::string_view kSparseFileName = "sparse.bin";
inline constexpr std::string_view kVectorsFileName = "vectors.bin";
inline constexpr std::string_view kHnswFileName = "hnsw.bin";
inline constexpr std::string_view kDiskannFileName = "diskann.bin";
inline constexpr std::string_view kBm25RouteFileName = "bm25.route.bin";

// Per-segment index files in indexes/: the segment's stem followed by one of these.
inline constexpr std::string_view kSegmentBm25Suffix = ".bm25.bin";
inline constexpr std::string_view kSegmentLexiconSuffix = ".bm25.lex.bin";
inline constexpr std::string_view kSegmentVectorsSuffix = ".vectors.bin";
inline constexpr std::string_view kSegmentQuantSuffix = ".vectors.q.bin";
inline constexpr std::string_view kSegmentTurboquantSuffix = ".vectors.tq.bin";
inline constexpr std::string_view kSegmentGraphSuffix = ".vectors.hnsw.bin";

// "seg_{:05}.parquet" (more digits once the number needs them).
std::string segment_file_name(uint32_t number);
// The number of a "seg_<digits>.parquet" name; none for any other name.
std::optional<uint32_t> segment_file_number(std::string_view name);
// Whether a name starts "seg_" and ends ".parquet", as every segment file a flush or compaction
// writes does.
bool has_segment_file_form(std::string_view name);
// The segment file name without a trailing ".parquet" (used whole when it does not end so).
std::string_view segment_stem(std::string_view segment);

// "shard_{:02}.hnsw.bin" (three or more digits from shard 100 on): one shard's graph.
std::string shard_graph_file_name(uint32_t shard);
// The shard number of a "shard_<digits>.hnsw.bin" name; none for any other name.
std::optional<uint32_t> shard_graph_file_number(std::string_view name);
// Whether a name starts "shard_" and ends ".hnsw.bin".
bool has_shard_graph_file_form(std::string_view name);

// <root>/<table> and its entries.
Path table_dir(const Path& root, std::string_view table);
Path manifest_path(const Path& root, std::string_view table);
Path segments_dir(const Path& root, std::string_view table);
Path search_log_path(const Path& root, std::string_view table);
Path wal_dir(const Path& root, std::string_view table);
Path flush_log_path(const Path& root, std::string_view table);
Path compaction_log_path(const Path& root, std::string_view table);
Path checkpoint_path(const Path& root, std::string_view table);
Path indexes_dir(const Path& root, std::string_view table);
Path tombstones_path(const Path& root, std::string_view table);
Path build_status_path(const Path& root, std::string_view table);
Path build_manifest_path(const Path& root, std::string_view table);
// indexes/table_indexes.json: the segments the table-level index files were written from.
Path table_index_coverage_path(const Path& root, std::string_view table);

// Table-level index files in <table>/indexes/.
Path bm25_table_bin_path(const Path& root, std::string_view table);
Path sparse_table_bin_path(const Path& root, std::string_view table);
Path table_vectors_bin_path(const Path& root, std::string_view table);
Path table_hnsw_bin_path(const Path& root, std::string_view table);
Path table_diskann_bin_path(const Path& root, std::string_view table);
Path table_bm25_route_path(const Path& root, std::string_view table);
Path segment_hnsw_shard_path(const Path& root, std::string_view table, uint32_t shard);

// Per-segment index files, named after the segment's stem.
Path segment_bm25_bin_path(const Path& root, std::string_view table, std::string_view segment);
Path segment_bm25_lex_path(const Path& root, std::string_view table, std::string_view segment);
Path segment_vectors_bin_path(const Path& root, std::string_view table, std::string_view segment);
Path segment_quant_bin_path(const Path& root, std::string_view table, std::string_view segment);
// The proximity graph of one segment's vectors, written with its raw vector file.
Path segment_graph_bin_path(const Path& root, std::string_view table, std::string_view segment);
Path segment_turboquant_bin_path(const Path& root, std::string_view table, std::string_view segment);

// How a segment vector file (segment_vectors_bin_path or segment_quant_bin_path) holds its rows,
// decided from its name: 8-bit codes for a name ending kSegmentQuantSuffix, raw floats otherwise.
enum class SegmentVectorCodec : uint8_t { kRaw, kQuant8 };
SegmentVectorCodec segment_vector_codec(const Path& path);

// Whose per-segment BM25 file a path is, read back from its place in the layout:
// <root>/<table>/indexes/<stem>.bm25.bin gives root, table and the segment "<stem>.parquet".
struct SegmentFileOwner {
  Path root;
  std::string table;
  std::string segment;
};
std::optional<SegmentFileOwner> segment_of_bm25_bin_path(const Path& path);
// The same for a per-segment graph file (<segment stem>.vectors.hnsw.bin).
std::optional<SegmentFileOwner> segment_of_graph_bin_path(const Path& path);
// The same for a per-segment raw vector file (<segment stem>.vectors.bin).
std::optional<SegmentFileOwner> segment_of_vectors_bin_path(const Path& path);

// <root>/_views; <root>/_views/<folder>/data.json, `folder` being the view's folder name as the
// view store spells it.
Path views_dir(const Path& root);
Path view_data_path(const Path& root, std::string_view folder);

// True when `name` is one plain file name: not empty, not "." or "..", no '/' and no NUL.
bool is_plain_file_name(std::string_view name);

// `dir` / `name`, or "invalid segment name {}" when the name is not a plain file name.
Result<Path> segment_file_path(const Path& dir, std::string_view name);

// Forces a newly written file (a flushed segment, a compaction's output) and its folder entry to
// stable storage; called before any log record or manifest names the file.
Status sync_written_file(const Path& path);

}  // namespace nyvalo::storage
