/*
 * Answers read-only questions about a table's stored rows from its manifest and Parquet segments:
 * which documents, vectors and ids the segments hold, how many rows they have, and which index
 * files are present. Segment files are opened through held_segment, so the map the caches keep for
 * each path is reused. Rows come from the segment cache when it holds the mapped file's rows, else
 * from a selective read of the map. Lookups by id first narrow the segments, by the manifest's id
 * ranges when it has them, else by segments_for_ids, and stop as soon as every wanted id is found.
 */
#include "engine/persist/reads.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_set>
#include <utility>

#include "base/file_io.h"
#include "engine/index_build/index_files.h"
#include "engine/index_build/segment_vector_file.h"
#include "engine/index_build/table_indexes.h"
#include "engine/persist/table_settings.h"
#include "engine/persist/tombstones.h"
#include "storage/columnar/reader.h"

namespace nyvalo::engine::persist {

using storage::TableManifestFile;
using storage::columnar::ColumnarDoc;
using storage::columnar::reader::RowProjection;

namespace {

// Clamps at the maximum instead of wrapping; the test a > max - b detects overflow without
// computing a + b, so a = max - 1 and b = 5 gives max.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// The parts of a cached row that a projection keeps, copied.
ColumnarDoc projected_copy(const ColumnarDoc& row, const RowProjection& projection) {
  // Only the id is always carried; parts the projection drops stay default-constructed.
  ColumnarDoc doc;
  doc.id = row.id;
  if (projection.text) doc.text = row.text;
  if (projection.metadata) doc.metadata = row.metadata;
  if (projection.embedding) doc.embedding = row.embedding;
  return doc;
}

// The rows of a segment whose ids are wanted: from the segment cache when it holds the rows of the
// mapped file, else read selectively from the map.
Result<std::vector<ColumnarDoc>> wanted_rows(const storage::columnar::SegmentSource& source,
                                             const std::unordered_set<uint64_t>& wanted,
                                             std::optional<storage::columnar::reader::IdBounds> bounds,
                                             storage::cache::StorageCaches& caches, const RowProjection& projection) {
  // The cache is looked up by path together with the map's identity, so a hit holds the rows of
  // this mapped file; filtering those rows in memory then needs no read at all.
  if (auto cached = caches.segment_cache.get(source.path.native(), source.map->identity())) {
    std::vector<ColumnarDoc> rows;
    for (const ColumnarDoc& row : *cached) {
      if (wanted.contains(row.id)) rows.push_back(projected_copy(row, projection));
    }
    return rows;
  }
  // On a miss the reader takes only the wanted ids and the projection's columns; bounds, when
  // given, are the segment's recorded id range.
  return storage::columnar::reader::read_segment_matching_ids(source, wanted, bounds, projection);
}

}  // namespace

// A missing manifest is not an error but an empty optional; a manifest that is present but
// unreadable fails through load.
MaybeResult<TableManifestFile> load_manifest_if_present(const Path& root, std::string_view table) {
  const Path path = TableManifestFile::path_for_table(root, table);
  if (!is_present(path)) return std::optional<TableManifestFile>();
  NYVALO_ASSIGN_OR_RETURN(TableManifestFile manifest, TableManifestFile::load(path));
  return std::optional<TableManifestFile>(std::move(manifest));
}

Result<bool> table_kept_in_segments(const Path* root, std::string_view table,
                                    const storage::cache::StorageCaches* caches) {
  // Without a root there is nothing on disk to consult, so the table counts as not kept in
  // segments.
  if (root == nullptr) return false;
  NYVALO_ASSIGN_OR_RETURN(const storage::manifest::IndexMode mode, table_index_mode(*root, table, caches));
  return mode == storage::manifest::IndexMode::segment_only;
}

Result<storage::columnar::SegmentSource> held_segment(const Path& dir, std::string_view name,
                                                       storage::cache::StorageCaches& caches) {
  // The path is checked against dir by segment_file_path, and the map is the one the caches keep
  // for that path rather than a fresh open.
  NYVALO_ASSIGN_OR_RETURN(const Path path, storage::segment_file_path(dir, name));
  NYVALO_ASSIGN_OR_RETURN(base::MappedFile map, base::naming_file(path, caches.segment_map(path)));
  return storage::columnar::SegmentSource(path, std::move(map));
}

Status fetch_segment_documents(const Path& root, std::string_view table, const TableManifestFile& manifest,
                               std::span<const uint64_t> ids, storage::cache::StorageCaches& caches,
                               const RowProjection& projection, std::vector<index::DocEntry>& docs) {
  // Ids already in docs are dropped first, so calling again never appends a document twice, and
  // duplicate ids in the span collapse in the set.
  std::unordered_set<uint64_t> wanted(ids.begin(), ids.end());
  for (const auto& entry : docs) wanted.erase(entry.first);
  if (wanted.empty()) return {};
  const Path dir = TableManifestFile::segments_dir(root, table);

  auto take = [&](std::vector<ColumnarDoc> rows) {
    for (ColumnarDoc& row : rows) {
      // An erase that returns 0 means the id was already taken or never wanted, so each id is
      // appended at most once even when two segments hold it.
      if (wanted.erase(row.id) == 0) continue;  // found already (an earlier segment or row)
      const uint64_t id = row.id;
      docs.emplace_back(id, columnar_to_ingest(std::move(row)));
    }
  };
  // With recorded id ranges each segment is asked only for the wanted ids inside its [min_id,
  // max_id]; e.g. wanted {5, 40} with ranges [1,10] and [11,30] reads only the first segment, for
  // id 5, and 40 stays missing.
  if (!manifest.segment_id_ranges.empty()) {
    for (const auto& range : manifest.segment_id_ranges) {
      if (wanted.empty()) break;
      // The set is rebuilt per segment from what is still wanted, so ids taken from an earlier
      // segment are not asked for again.
      std::unordered_set<uint64_t> inside;
      for (uint64_t id : wanted) {
        if (range.min_id <= id && id <= range.max_id) inside.insert(id);
      }
      if (inside.empty()) continue;
      NYVALO_ASSIGN_OR_RETURN(const storage::columnar::SegmentSource source, held_segment(dir, range.file, caches));
      NYVALO_ASSIGN_OR_RETURN(std::vector<ColumnarDoc> rows,
                              wanted_rows(source, inside, std::pair(range.min_id, range.max_id), caches, projection));
      take(std::move(rows));
    }
    return {};
  }
  // Without ranges the manifest names the candidate segments for the ids still wanted, and each
  // candidate is asked for all of them.
  const std::vector<uint64_t> remaining(wanted.begin(), wanted.end());
  for (std::string_view name : manifest.segments_for_ids(remaining)) {
    if (wanted.empty()) break;
    NYVALO_ASSIGN_OR_RETURN(const storage::columnar::SegmentSource source, held_segment(dir, name, caches));
    NYVALO_ASSIGN_OR_RETURN(std::vector<ColumnarDoc> rows, wanted_rows(source, wanted, std::nullopt, caches, projection));
    take(std::move(rows));
  }
  return {};
}

Result<std::unordered_map<uint64_t, std::vector<float>>> load_vectors_for_ids(const Path& root, std::string_view table,
                                                                              std::span<const uint64_t> ids) {
  std::unordered_map<uint64_t, std::vector<float>> out;
  if (ids.empty()) return out;
  NYVALO_ASSIGN_OR_RETURN(const auto manifest, load_manifest_if_present(root, table));
  if (!manifest) return out;
  const std::unordered_set<uint64_t> wanted(ids.begin(), ids.end());
  // Segments are walked in manifest order and an id already in out is skipped, so the first
  // segment holding it wins.
  for (const std::string& name : manifest->segments) {
    const Path path = segment_quant_bin_path(root, table, name);
    if (!is_present(path)) continue;
    // The whole quantised file of the segment is read, then filtered to the wanted ids.
    NYVALO_ASSIGN_OR_RETURN(const index::dense::QuantVectorSnapshot snapshot, read_segment_quant_rows(path, nullptr));
    for (size_t i = 0; i < snapshot.ids.size(); ++i) {
      const uint64_t id = snapshot.ids[i];
      if (!wanted.contains(id) || out.contains(id)) continue;
      auto vector = snapshot.decompress_vector(i);
      // A row whose decompression yields nothing leaves that id absent.
      if (vector) out.emplace(id, std::move(*vector));
    }
    // Comparing with the set's size rather than ids.size() lets the loop stop early even when the
    // span repeats ids.
    if (out.size() == wanted.size()) break;
  }
  return out;
}

Result<uint64_t> segment_row_count(const Path& root, std::string_view table, const TableManifestFile& manifest,
                                   storage::cache::StorageCaches& caches) {
  const Path dir = TableManifestFile::segments_dir(root, table);
  uint64_t rows = 0;
  for (const std::string& name : manifest.segments) {
    // A linear search per segment, so the cost grows with segments times metadata entries.
    const auto meta = std::find_if(manifest.segment_meta.begin(), manifest.segment_meta.end(),
                                   [&](const storage::SegmentMeta& m) { return m.file == name; });
    // A recorded count of 0 is treated as unknown, so an empty segment is counted by opening its
    // footer.
    if (meta != manifest.segment_meta.end() && meta->row_count > 0) {
      rows = saturating_add(rows, meta->row_count);
      continue;
    }
    NYVALO_ASSIGN_OR_RETURN(const storage::columnar::SegmentSource source, held_segment(dir, name, caches));
    NYVALO_ASSIGN_OR_RETURN(const storage::columnar::SegmentFile file, storage::columnar::open_segment_file(source));
    // A negative footer count is clamped to 0 before the unsigned cast.
    rows = saturating_add(rows, static_cast<uint64_t>(std::max<int64_t>(file.row_count(), 0)));
  }
  return rows;
}

Result<std::vector<uint64_t>> ids_held_by_segments(const Path& root, std::string_view table,
                                                   const TableManifestFile& manifest, std::span<const uint64_t> ids) {
  std::vector<uint64_t> found;
  std::unordered_set<uint64_t> wanted(ids.begin(), ids.end());
  const Path dir = TableManifestFile::segments_dir(root, table);
  // Only candidate segments are read, and a listed file missing on disk is skipped rather than
  // failing.
  for (const std::string_view name : manifest.segments_for_ids(ids)) {
    if (wanted.empty()) break;
    NYVALO_ASSIGN_OR_RETURN(const Path path, storage::segment_file_path(dir, name));
    if (!is_present(path)) continue;
    NYVALO_ASSIGN_OR_RETURN(const auto rows,
                            storage::columnar::reader::read_segment_matching_ids(path, wanted, std::nullopt));
    for (const auto& row : rows) {
      // Erasing before pushing makes each id appear once in found even when several segments or
      // rows hold it.
      if (wanted.erase(row.id) > 0) found.push_back(row.id);
    }
  }
  return found;
}

Result<uint32_t> table_segment_count(const Path& root, std::string_view table) {
  NYVALO_ASSIGN_OR_RETURN(const auto manifest, load_manifest_if_present(root, table));
  // No manifest gives 4; otherwise the count is raised to at least 4 and clamped to 32 bits, so 2
  // segments give 4 and 9 give 9.
  if (!manifest) return uint32_t{4};
  return static_cast<uint32_t>(std::clamp<size_t>(manifest->segments.size(), 4, UINT32_MAX));
}

Result<std::vector<std::string>> table_index_sidecars(const Path& root, std::string_view table) {
  std::vector<std::string> names;
  if (is_present(bm25_table_bin_path(root, table))) names.emplace_back("bm25");
  if (is_present(sparse_table_bin_path(root, table))) names.emplace_back("sparse");
  if (is_present(table_vectors_bin_path(root, table))) names.emplace_back("vectors");
  // diskann.bin alone stores the table graph too when the two were one graph.
  const bool diskann = is_present(table_diskann_bin_path(root, table));
  if (diskann || is_present(table_hnsw_bin_path(root, table))) names.emplace_back("hnsw");
  if (diskann) names.emplace_back("diskann");
  NYVALO_ASSIGN_OR_RETURN(const bool segment_bm25, table_has_segment_bm25_sidecars(root, table));
  if (segment_bm25) names.emplace_back("segment_bm25");
  NYVALO_ASSIGN_OR_RETURN(const bool segment_vectors, table_has_segment_vector_sidecars(root, table));
  if (segment_vectors) names.emplace_back("segment_vectors");
  NYVALO_ASSIGN_OR_RETURN(const bool segment_hnsw, table_has_segment_hnsw_sidecars(root, table));
  if (segment_hnsw) names.emplace_back("segment_hnsw");
  // Sorting gives callers a fixed alphabetical order regardless of the order the checks above ran
  // in.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace nyvalo::engine::persist
