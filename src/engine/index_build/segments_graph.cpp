/*
 * Builds, checks and reopens one HNSW graph over the raw vector rows of several segments of a
 * table. build_segments_graph clears the old files and gathers each manifest segment whose raw
 * vector file reads as its owner's and shares the first accepted dimension. It builds the graph
 * over those rows where they are mapped, then writes the links file, keyed by segments_graph_key,
 * before the JSON record. current_segments_graph accepts a record only while the manifest lists
 * each named segment with the same footer, and load_segments_graph checks the links' key against
 * that record and reattaches the rows from the same files in the record's order.
 */
#include "engine/index_build/segments_graph.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "base/checksum.h"
#include "base/file_io.h"
#include "base/mapped_file.h"
#include "base/text_format.h"
#include "core/record_json.h"
#include "engine/index_build/index_coverage.h"
#include "engine/index_build/segment_vector_file.h"
#include "index/dense/graph_links_codec.h"
#include "index/dense/hnsw_index.h"
#include "index/index_blob.h"

namespace nyvalo::engine::persist {

namespace {

constexpr std::string_view kGraphFileName = "segments_graph.bin";
constexpr std::string_view kCoverageFileName = "segments_graph.json";

// The first `count` rows of one segment's raw vector file (read in place) as graph rows: each
// row's address appended to `rows`, its id to `ids`, and one block that keeps the file's map.
void append_mapped_rows(const SegmentVectorRows& file, size_t count, std::vector<uint64_t>& ids,
                        index::dense::GraphRows& rows) {
  // Requires file.raw to be set (both callers check it) and count no larger than its id count: the
  // build passes the full count, and the load passes a count it first checked equals the id count.
  const index::dense::vector_codec::SnapshotView& raw = *file.raw;
  const float* values = raw.data;
  // The block borrows count * dim floats from the mapping and holds a shared MappedFile made from
  // file.map, so the rows stay readable after `file` itself is gone.
  rows.blocks.push_back(
      index::dense::RowBlock::borrow(values, count * raw.dim, std::make_shared<const base::MappedFile>(file.map)));
  ids.insert(ids.end(), raw.ids.begin(), raw.ids.begin() + static_cast<ptrdiff_t>(count));
  // Row r starts r * dim floats in: with dim 4, row 2 begins at values + 8.
  for (size_t r = 0; r < count; ++r) rows.rows.push_back(values + r * raw.dim);
}

}  // namespace

// Fed in order: the segment count, then for each segment its name length, name bytes, row count
// and footer, each number as the host's in-memory bytes of a uint64. The length before each name
// keeps "ab","c" apart from "a","bc". A missing rows or footers entry hashes as 0.
uint64_t segments_graph_key(const SegmentsGraphCoverage& record) {
  base::Checksum64Stream sum;
  const auto add_u64 = [&](uint64_t value) {
    sum.add(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&value), sizeof(value)));
  };
  add_u64(record.segments.size());
  for (size_t i = 0; i < record.segments.size(); ++i) {
    const std::string& name = record.segments[i];
    add_u64(name.size());
    sum.add(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
    add_u64(i < record.rows.size() ? record.rows[i] : 0);
    add_u64(i < record.footers.size() ? record.footers[i] : 0);
  }
  return sum.value();
}

Path segments_graph_bin_path(const Path& root, std::string_view table) {
  return storage::indexes_dir(root, table) / kGraphFileName;
}

Path segments_graph_coverage_path(const Path& root, std::string_view table) {
  return storage::indexes_dir(root, table) / kCoverageFileName;
}

// The record goes first, so if removing the links file then fails, the record is already gone and
// current_segments_graph finds no graph.
Status remove_segments_graph(const Path& root, std::string_view table) {
  NYVALO_TRY(base::remove_file_if_present(segments_graph_coverage_path(root, table)));
  return base::remove_file_if_present(segments_graph_bin_path(root, table));
}

Status build_segments_graph(const Path& root, std::string_view table, storage::cache::StorageCaches* caches) {
  NYVALO_TRY(check_table_name(table));
  // Clearing first means every early return below (no manifest, fewer than two usable segments, no
  // graph built) leaves no graph behind.
  NYVALO_TRY(remove_segments_graph(root, table));
  const Path manifest_path = storage::TableManifestFile::path_for_table(root, table);
  if (!is_present(manifest_path)) return {};
  NYVALO_ASSIGN_OR_RETURN(const storage::TableManifestFile manifest, storage::TableManifestFile::load(manifest_path));
  const std::vector<uint64_t> footers = segment_footers_of(manifest);

  SegmentsGraphCoverage coverage;
  std::vector<uint64_t> ids;
  index::dense::GraphRows rows;
  uint32_t dim = 0;
  for (size_t s = 0; s < manifest.segments.size(); ++s) {
    const std::string& name = manifest.segments[s];
    const Path path = segment_vectors_bin_path(root, table, name);
    if (!is_present(path)) continue;
    // A vector file that does not read (damaged) is left out: its segment is walked on its own,
    // where the search's repair of a segment's files takes it up.
    const Result<SegmentVectorRows> file = read_segment_vector_rows(path, caches);
    // raw is also empty when the file is not its owner's, so a refused file is skipped like a
    // damaged one.
    if (!file || !file->raw) continue;
    const size_t count = file->raw->ids.size();
    // The first accepted segment fixes the dimension: with non-empty files of 384, 768 and 384
    // values per row, the first and third join and the second is walked alone.
    if (count == 0 || (dim != 0 && file->raw->dim != dim)) continue;  // one dimension per graph
    dim = file->raw->dim;
    append_mapped_rows(*file, count, ids, rows);
    coverage.segments.push_back(name);
    coverage.rows.push_back(count);
    coverage.footers.push_back(footers[s]);
  }
  // A single segment's own graph is already one walk, so a graph is written only over two or more.
  if (coverage.segments.size() < 2) return {};
  // Built over the files' rows where they lie (no copy); the file keeps the links only.
  std::optional<index::dense::HnswIndex> graph = index::dense::HnswIndex::build(std::move(ids), std::move(rows), dim);
  if (!graph) return {};
  NYVALO_TRY(index::dense::links_codec::write_links_file(segments_graph_bin_path(root, table), *graph,
                                                         segments_graph_key(coverage)));
  if (caches != nullptr) caches->invalidate_index_blob(segments_graph_bin_path(root, table));
  // The record is written last, through a temporary file and durably, so it names segments only
  // once the links file carrying its key exists.
  return base::write_text_via_temp(segments_graph_coverage_path(root, table), core::to_pretty_json(coverage),
                                   "json.tmp", base::ParentDirs::kCreate, base::Durability::kDurable);
}

std::optional<SegmentsGraphCoverage> current_segments_graph(const Path& root, std::string_view table,
                                                            const storage::TableManifestFile& manifest) {
  auto text = base::read_text_if_exists(segments_graph_coverage_path(root, table));
  if (!text || !*text) return std::nullopt;
  auto recorded = core::from_json_text<SegmentsGraphCoverage>(**text);
  if (!recorded) return std::nullopt;
  SegmentsGraphCoverage& coverage = *recorded;
  const size_t n = coverage.segments.size();
  // Fewer than two segments, or lists of unequal length, are refused, so the indexing by i below
  // stays in range.
  if (n < 2 || coverage.rows.size() != n || coverage.footers.size() != n) return std::nullopt;
  const std::vector<uint64_t> footers = segment_footers_of(manifest);
  for (size_t i = 0; i < n; ++i) {
    // Looked up by name, so the manifest's order and any segments added after the build do not
    // matter; each named segment must still be listed.
    const auto at = std::find(manifest.segments.begin(), manifest.segments.end(), coverage.segments[i]);
    if (at == manifest.segments.end()) return std::nullopt;
    // A different footer means the segment was rewritten, so the graph's rows no longer match it.
    if (footers[static_cast<size_t>(at - manifest.segments.begin())] != coverage.footers[i]) return std::nullopt;
  }
  return std::move(coverage);
}

Result<index::dense::HnswIndex> load_segments_graph(const Path& root, std::string_view table,
                                                    const SegmentsGraphCoverage& record,
                                                    storage::cache::StorageCaches* caches) {
  NYVALO_ASSIGN_OR_RETURN(const base::MappedFile map,
                          storage::cache::get_or_mmap(segments_graph_bin_path(root, table), caches));
  // A file opening with the earlier full-graph header is caught before decoding as links and
  // refused with its own message.
  if (index::index_blob::header_version(index::index_blob::kMagicHnsw, map.bytes())) {
    return Err("it is of an earlier build's layout (the graph with its vectors); the table's next finish of a bulk "
               "ingest writes it again");
  }
  NYVALO_ASSIGN_OR_RETURN(index::dense::links_codec::GraphLinks links,
                          index::dense::links_codec::decode_links(map.bytes()));
  if (links.key != segments_graph_key(record)) return Err("it was written for other segments than its record names");
  // Node n is row n of the files in the record's order: each row's address is taken once here.
  std::vector<uint64_t> ids;
  index::dense::GraphRows rows;
  ids.reserve(links.size());
  rows.rows.reserve(links.size());
  for (size_t i = 0; i < record.segments.size() && i < record.rows.size(); ++i) {
    const Path path = segment_vectors_bin_path(root, table, record.segments[i]);
    const Result<SegmentVectorRows> file = read_segment_vector_rows(path, caches);
    if (!file || !file->raw) return Err(base::format_text("the vector file {} does not read", path.string()));
    // A change in dimension or row count would shift every later node off its row, so the whole
    // load is refused.
    if (file->raw->dim != links.dim || file->raw->ids.size() != record.rows[i]) {
      return Err(base::format_text("the vector file {} holds {} rows of {} values where the graph has {} of {}",
                                   path.string(), file->raw->ids.size(), file->raw->dim, record.rows[i], links.dim));
    }
    if (rows.rows.size() + record.rows[i] > links.size()) break;  // refused below, by the counts
    append_mapped_rows(*file, record.rows[i], ids, rows);
  }
  return index::dense::links_codec::graph_of_links(std::move(links), std::move(ids), std::move(rows));
}

}  // namespace nyvalo::engine::persist
