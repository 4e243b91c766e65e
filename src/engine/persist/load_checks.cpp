/*
 * Checks a table load makes between its manifest, its segment files and the rows read from them.
 * listed_segment_paths resolves every listed file and checks that it is present before any read.
 * After a segment is read, id_bounds_of and entry_of feed check_segment_matches_entry. The
 * segment's BM25 and raw-vector files are then compared with its rows, answering a reason text
 * rather than an error, so the caller may rebuild the file.
 */
#include "engine/persist/load_checks.h"

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_sort.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>
#include "base/clock.h"
#include "base/diagnostic.h"
#include "base/file_io.h"
#include "base/heap_release.h"
#include "base/mapped_file.h"
#include "base/os_error.h"
#include "base/text_format.h"
#include "base/utf8.h"
#include "engine/index_build/build_settings.h"
#include "engine/index_build/index_coverage.h"
#include "engine/index_build/index_files.h"
#include "engine/persist/reads.h"
#include "engine/index_build/table_indexes.h"
#include "engine/persist/table_settings.h"
#include "engine/persist/tombstones.h"
#include "engine/index_build/vector_snapshots.h"
#include "index/dense/diskann.h"
#include "index/dense/diskann_codec.h"
#include "index/dense/hnsw_codec.h"
#include "index/dense/snapshot_blob.h"
#include "index/sparse/bm25_nbm3.h"
#include "storage/columnar/arrow_util.h"
#include "storage/columnar/reader.h"
#include "engine/index_build/segment_bm25_build.h"
#include "storage/crash_point.h"
#include "storage/table_paths.h"
#include "storage/wal.h"

namespace nyvalo::engine::persist {

// This is a linear scan by file name, and the first match wins, so a later duplicate entry is
// never seen.
const SegmentMeta* entry_of(const TableManifestFile& manifest, std::string_view name) {
  for (const SegmentMeta& meta : manifest.segment_meta) {
    if (meta.file == name) return &meta;
  }
  return nullptr;
}

Result<std::vector<std::pair<std::string, Path>>> listed_segment_paths(const Path& root, std::string_view table,
                                                                       const TableManifestFile& manifest) {
  const Path dir = TableManifestFile::segments_dir(root, table);
  std::vector<std::pair<std::string, Path>> out;
  out.reserve(manifest.segments.size());
  for (const std::string& name : manifest.segments) {
    // segment_file_path can fail on the name itself, and that error is returned as it is, before
    // any presence test.
    NYVALO_ASSIGN_OR_RETURN(Path path, storage::segment_file_path(dir, name));
    // The loop stops at the first missing file, so the table is refused before any segment is
    // read.
    if (!is_present(path)) return Err(about(path, "segment file listed in manifest.json is missing"));
    out.emplace_back(name, std::move(path));
  }
  return out;
}

Status check_segment_matches_entry(const Path& path, const SegmentMeta* meta, uint64_t rows,
                                   std::optional<std::pair<uint64_t, uint64_t>> ids) {
  if (meta == nullptr || (meta->row_count == 0 && meta->min_id == 0 && meta->max_id == 0)) return {};
  if (meta->row_count != 0 && meta->row_count != rows) {
    return Err(about(path, base::format_text("segment holds {} rows where manifest.json records {}", rows,
                                             meta->row_count)));
  }
  // Only containment is tested. Rows holding ids 12..18 against an entry of 10..20 pass, since a
  // segment need not fill its recorded range. Without rows there are no bounds, and the test is
  // skipped.
  if (ids && (ids->first < meta->min_id || ids->second > meta->max_id)) {
    return Err(about(path, base::format_text("segment holds ids {}..{} outside the range {}..{} manifest.json records",
                                             ids->first, ids->second, meta->min_id, meta->max_id)));
  }
  return {};
}

std::optional<std::pair<uint64_t, uint64_t>> id_bounds_of(std::span<const ColumnarDoc> rows) {
  if (rows.empty()) return std::nullopt;
  // Seeding from the first row needs no sentinel value, and one pass finds both ends.
  std::pair<uint64_t, uint64_t> bounds{rows.front().id, rows.front().id};
  for (const ColumnarDoc& row : rows) {
    bounds.first = std::min(bounds.first, row.id);
    bounds.second = std::max(bounds.second, row.id);
  }
  return bounds;
}

std::string bm25_file_disagreement(const sparse::Bm25Snapshot& snapshot, std::span<const uint64_t> row_ids) {
  if (snapshot.doc_count != row_ids.size()) {
    return base::format_text("it counts {} documents where the segment holds {} rows", snapshot.doc_count,
                             row_ids.size());
  }
  std::vector<uint64_t> ids(row_ids.begin(), row_ids.end());
  // The ids are sorted only when out of order, so each lookup below is a binary search. Sorting a
  // copy leaves the caller's span untouched.
  if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
  // Only documents the file names are looked up. With the counts already equal, every one found
  // among the rows keeps the file as this segment's.
  for (const auto& [id, length] : snapshot.doc_lengths) {
    if (!std::binary_search(ids.begin(), ids.end(), id)) {
      return base::format_text("it names document {}, which the segment does not hold", id);
    }
  }
  return {};
}

std::string vector_file_disagreement(const SegmentVectorFile& file, std::span<const ColumnarDoc> rows) {
  size_t with_vector = 0;
  std::unordered_map<uint64_t, size_t> by_id;
  const size_t complete = file.ids.size();
  // cursor walks file.ids beside the rows. When both are in the same order, each lookup is a
  // single comparison. The hash map is built only at the first row out of step, then reused for
  // every later row.
  size_t cursor = 0;
  for (const ColumnarDoc& row : rows) {
    if (!row.embedding || row.embedding->empty()) continue;
    ++with_vector;
    // The value complete marks "not found", since no real position reaches it.
    size_t at = complete;
    if (cursor < complete && file.ids[cursor] == row.id) {
      at = cursor++;
    } else {
      if (by_id.empty()) {
        by_id.reserve(complete);
        for (size_t i = 0; i < complete; ++i) by_id.emplace(file.ids[i], i);
      }
      if (const auto it = by_id.find(row.id); it != by_id.end()) at = it->second;
    }
    if (at == complete) return base::format_text("it has no vector for row {}", row.id);
    // A dimension mismatch fails before any bytes are read. The values are compared bit for bit,
    // so 0.0 against -0.0 counts as a difference.
    if (row.embedding->size() != file.dim ||
        std::memcmp(row.embedding->data(), file.row(at).data(), file.dim * sizeof(float)) != 0) {
      return base::format_text("its vector for row {} differs from the segment's", row.id);
    }
  }
  // For example, rows carrying 3 vectors against a file of 4 ids fail here, and the message names
  // both counts.
  if (with_vector != file.ids.size()) {
    return base::format_text("it holds {} vectors where the segment's rows carry {}", file.ids.size(), with_vector);
  }
  return {};
}

}  // namespace nyvalo::engine::persist
