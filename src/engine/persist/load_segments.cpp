#include "engine/persist/load_segments.h"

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
#include "engine/persist/staged_vectors.h"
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

namespace {

bool same_ids(std::span<const ColumnarDoc> rows, std::span<const uint64_t> ids) {
  if (rows.size() != ids.size()) return false;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].id != ids[i]) return false;
  }
  return true;
}

// The segment's rows read with the projection, their metadata as columns into the load (or, when
// the rows name more fields than columns take, in the rows' maps).
Result<std::vector<ColumnarDoc>> read_rows_and_columns(SegmentLoad& load,
                                                       const storage::columnar::reader::RowProjection& projection) {
  load.metadata.clear();
  Result<storage::columnar::reader::SegmentRows> read =
      named(load.path, storage::columnar::reader::read_segment_columns(load.path, projection));
  if (!read) return std::unexpected(std::move(read).error());
  if (read->overflow) return named(load.path, storage::columnar::reader::read_segment(load.path, projection));
  load.metadata = std::move(read->metadata);
  return std::move(read->rows);
}

// The segment's rows: without their vectors when the verified vector file holds one for each row
// in row order (its rows are then the rows' vectors), else whole.
Result<std::vector<ColumnarDoc>> read_segment_rows(SegmentLoad& load) {
  // A segment without a vector file (an add's, not yet merged) gives the vectors of its own
  // column, read into one block, so that no row carries a vector of its own into the store. A
  // column that does not read is left to the whole read below, which reports it.
  if (!load.vectors && load.vectors_failure.empty()) {
    if (Result<std::optional<dense::VectorSnapshot>> column = segment_file_vectors(load.path); column && *column) {
      load.vectors = SegmentVectorFile::of_copy(std::move(**column));
      load.vectors->verified = true;  // the segment's own vectors
    }
  }
  if (load.vectors && load.vectors->verified && load.vectors->dim > 0 && !load.vectors->ids.empty()) {
    storage::columnar::reader::RowProjection without_vectors;
    without_vectors.embedding = false;
    Result<std::vector<ColumnarDoc>> rows = read_rows_and_columns(load, without_vectors);
    if (!rows) return rows;
    if (same_ids(*rows, load.vectors->ids)) {
      load.vectors_in_file = true;
      return rows;
    }
  }
  return read_rows_and_columns(load, storage::columnar::reader::RowProjection{});
}

// A vector file not taken as the rows' vectors, checked against the rows read whole: one that
// does not load or does not hold their vectors bit for bit is replaced by the rows' own (and
// written again), so a damaged file never stands in for the segment's vectors; one that holds them
// but is of the older layout, or whose checksum alone fails, is written again in the checked
// layout so that the next open reads it in place. A missing file stays missing (a segment whose
// index build was deferred has none until the build).
void check_segment_vectors(SegmentLoad& load) {
  if (load.vectors_in_file) return;
  if (load.vectors) {
    load.vectors_failure = vector_file_disagreement(*load.vectors, *load.rows);
    if (load.vectors_failure.empty()) {
      if (load.vectors->verified) return;
      load.rewrite_vectors = true;
    }
  } else if (load.vectors_failure.empty()) {
    return;  // absent
  }
  load.rewrite_vectors = true;
  std::optional<dense::VectorSnapshot> rebuilt = snapshot_for_columnar_vectors(*load.rows);
  load.vectors.reset();
  if (rebuilt) load.vectors = SegmentVectorFile::of_copy(std::move(*rebuilt));
}

}  // namespace

void load_segment_bm25(const Path& root, std::string_view table, SegmentLoad& load) {
  if (!load.rows) return;
  const std::span<const uint64_t> ids = load.ids;
  const Path bm25_path = segment_bm25_bin_path(root, table, load.name);
  if (is_present(bm25_path)) {
    auto loaded = load_bm25_snapshot_mmap(bm25_path, nullptr, segment_file_owner(table, load.name));
    if (loaded) {
      std::string disagreement = bm25_file_disagreement(*loaded, ids);
      // An entry written with the checked layout holds no file of the older one.
      if (disagreement.empty() && load.meta != nullptr && load.meta->derived_layout &&
          sparse::read_nbm3_version(bm25_path) != sparse::kNbm3VersionKeyed) {
        disagreement = "an unchecked older layout where manifest.json records the checked one";
      }
      if (disagreement.empty()) {
        load.bm25 = std::move(*loaded);
        return;
      }
      loaded = std::unexpected(std::move(disagreement));
    }
    warn(base::format_text("index file {} does not load ({}); rebuilt from the segment", bm25_path.string(),
                           loaded.error()));
  }
  if (load.rows_stored) {
    Result<std::vector<ColumnarDoc>> again = named(load.path, storage::columnar::reader::read_segment(load.path));
    if (!again) {
      load.rows = std::unexpected(std::move(again).error());
      return;
    }
    load.bm25 = bm25_snapshot_from_documents(*again);
  } else {
    load.bm25 = bm25_snapshot_from_documents(*load.rows);
  }
  if (Status saved = save_segment_bm25_sidecar(root, table, load.name, *load.bm25); !saved) {
    warn(base::format_text("cannot write {}: {}", bm25_path.string(), saved.error()));
  }
}

void load_segment(const Path& root, std::string_view table, SegmentLoad& load, bool bm25) {
  load.vectors = read_segment_vector_file(segment_vectors_bin_path(root, table, load.name),
                                          segment_file_owner(table, load.name), load.vector_target,
                                          load.vectors_failure);
  load.rows = read_segment_rows(load);
  if (!load.rows) return;
  if (Status matches = check_segment_matches_entry(load.path, load.meta, load.rows->size(), id_bounds_of(*load.rows));
      !matches) {
    load.rows = std::unexpected(std::move(matches).error());
    return;
  }
  check_segment_vectors(load);
  load.ids.reserve(load.rows->size());
  for (const ColumnarDoc& row : *load.rows) load.ids.push_back(row.id);
  if (bm25) load_segment_bm25(root, table, load);
}

index::IngestDoc ingest_row(SegmentLoad& load, size_t r) {
  index::IngestDoc doc = columnar_to_ingest(std::move((*load.rows)[r]));
  for (const index::ColumnRun& run : load.metadata) {
    if (r < run.rows) {
      doc.metadata = run.row(r);
      break;
    }
    r -= run.rows;
  }
  return doc;
}

RowIds row_ids_of(std::span<const SegmentLoad> loads) {
  RowIds ids;
  size_t total = 0;
  for (const SegmentLoad& load : loads) total += load.ids.size();
  ids.sorted.reserve(total);
  for (const SegmentLoad& load : loads) ids.sorted.insert(ids.sorted.end(), load.ids.begin(), load.ids.end());
  if (!std::is_sorted(ids.sorted.begin(), ids.sorted.end())) tbb::parallel_sort(ids.sorted.begin(), ids.sorted.end());
  ids.distinct = std::adjacent_find(ids.sorted.begin(), ids.sorted.end()) == ids.sorted.end();
  return ids;
}

Result<std::optional<dense::TurboQuantSnapshot>> segment_turboquant(const Path& root, std::string_view table,
                                                                    const SegmentLoad& load, LoadWrites& writes) {
  const Path path = segment_turboquant_bin_path(root, table, load.name);
  if (!is_present(path)) return std::optional<dense::TurboQuantSnapshot>();
  Result<std::vector<uint8_t>> bytes = base::read_file(path);
  std::string failure;
  if (bytes) {
    auto decoded = dense::turboquant_codec::decode_snapshot(*bytes);
    if (decoded) return std::optional<dense::TurboQuantSnapshot>(std::move(*decoded));
    failure = decoded.error().message;
  } else {
    failure = bytes.error().message;
  }
  const auto config = turboquant_config();
  std::optional<dense::TurboQuantSnapshot> rebuilt;
  if (config && load.vectors_in_file) {
    NYVALO_ASSIGN_OR_RETURN(const std::vector<ColumnarDoc> whole,
                            named(load.path, storage::columnar::reader::read_segment(load.path)));
    rebuilt = snapshot_for_columnar_turboquant(whole, config->mode, config->bits);
  } else if (config) {
    rebuilt = snapshot_for_columnar_turboquant(*load.rows, config->mode, config->bits);
  }
  warn(base::format_text("index file {} does not load ({}); {}", path.string(), failure,
                         rebuilt ? "rebuilt from the segment" : "treated as absent"));
  if (rebuilt) NYVALO_TRY(writes.attempt(save_segment_turboquant_sidecar(root, table, load.name, *rebuilt), path, false));
  return rebuilt;
}

void rewrite_segment_vectors(const Path& root, std::string_view table, const SegmentLoad& load,
                             StorageCaches* caches, LoadWrites& writes) {
  if (!load.rewrite_vectors) return;
  const Path path = segment_vectors_bin_path(root, table, load.name);
  if (!load.vectors_failure.empty()) {
    warn(base::format_text("index file {} does not load ({}); {}", path.string(), load.vectors_failure,
                           load.vectors ? "rebuilt from the segment" : "treated as absent"));
  }
  if (!load.vectors || !load.vectors->copy) return;
  if (caches != nullptr) caches->invalidate_index_blob(path);
  Status saved = save_segment_vector_sidecar(root, table, load.name, *load.vectors->copy);
  // A file that only moves to the checked layout and cannot be written (a read-only folder) is
  // read the long way again next time: nothing to report.
  if (!load.vectors_failure.empty()) (void)writes.attempt(std::move(saved), path, false);
}

}  // namespace nyvalo::engine::persist
