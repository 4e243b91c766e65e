#include "engine/persist/segment_rebuild.h"

#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/file_io.h"
#include "engine/persist/build_status.h"
#include "engine/persist/build_settings.h"
#include "engine/persist/index_files.h"
#include "engine/persist/vector_snapshots.h"
#include "index/corpus.h"
#include "index/dense/hnsw_codec.h"
#include "index/dense/hnsw_index.h"
#include "index/sparse/bm25.h"
#include "storage/columnar/arrow_util.h"
#include "storage/columnar/reader.h"
#include "storage/columnar/segment_file.h"
#include "storage/columnar/segment_bm25.h"
#include "storage/manifest.h"
#include "storage/table_paths.h"

namespace nyvalo::engine::persist {

using index_build_status::IndexBuildManifest;
using index_build_status::IndexBuildPhase;
using index_build_status::SegmentBuildRecord;
using storage::TableManifestFile;
namespace reader = storage::columnar::reader;

namespace {

// The outcome of one segment task: its record, none when the segment file is missing, or the
// failing step's text.
using SegmentOutcome = Result<std::optional<SegmentBuildRecord>>;

// The building statuses of one rebuild's tasks: one writer at a time, and never a count below
// the last one written, whatever order the tasks end in. A task that finds another one writing
// leaves its count to that writer, which writes the largest count wanted before it lets go, so
// no task waits on another's durable write and the final count is always written.
class ProgressWriter {
 public:
  ProgressWriter(const Path& root, std::string_view table, uint32_t total, bool enabled)
      : root_(root), table_(table), total_(total), enabled_(enabled) {}

  // Takes the next count; with progress on, sees that it (or a larger one) gets written.
  void segment_finished() {
    const uint32_t done = finished_.fetch_add(1) + 1;
    if (!enabled_) return;
    uint32_t seen = wanted_.load();
    while (seen < done && !wanted_.compare_exchange_weak(seen, done)) {
    }
    for (;;) {
      bool idle = false;
      if (!writing_.compare_exchange_strong(idle, true)) return;  // the writer will see our count
      uint32_t target = wanted_.load();
      while (target > written_) {
        // A failed progress write is not the task's failure; the count is not tried again.
        (void)index_build_status::mark_index_building(root_, table_, IndexBuildPhase::kSegmentBm25, target, total_);
        written_ = target;
        target = wanted_.load();
      }
      const uint32_t mine = written_;
      writing_.store(false);
      if (wanted_.load() <= mine) return;
    }
  }

 private:
  const Path& root_;
  std::string_view table_;
  uint32_t total_;
  bool enabled_;
  std::atomic<uint32_t> finished_{0};
  std::atomic<uint32_t> wanted_{0};   // largest count taken so far
  std::atomic<bool> writing_{false};  // held by the one task writing
  uint32_t written_ = 0;              // largest count written; only the writing task touches it
};

// Writes one vector file from the rows: when it is missing, or always when `replace` (the
// segment's BM25 was just rebuilt, so any vector file there belongs to an older segment of that
// name; it is removed when the rows give no snapshot).
template <class Make, class Save>
Status write_vector_file(const Path& path, bool replace, Make&& make, Save&& save) {
  if (!replace && is_present(path)) return {};
  auto snapshot = make();
  if (!snapshot) return replace ? base::remove_file_if_present(path) : Status{};
  return save(*snapshot);
}

// The segment's graph over its raw vectors; none below the smallest graph a segment keeps.
std::optional<index::dense::HnswIndex> segment_graph(std::span<const ColumnarDoc> rows) {
  std::optional<index::dense::VectorSnapshot> snapshot = snapshot_for_columnar_vectors(rows);
  if (!snapshot || snapshot->ids.size() < index::kSegmentGraphMinNodes) return std::nullopt;
  const size_t dim = snapshot->dim;
  return index::dense::HnswIndex::build(std::move(snapshot->ids), std::move(snapshot->data), dim);
}

Status write_segment_vectors(const Path& root, std::string_view table, const std::string& name,
                             std::span<const ColumnarDoc> rows, bool replace, bool graphs) {
  NYVALO_TRY(write_vector_file(
      segment_vectors_bin_path(root, table, name), replace, [&] { return snapshot_for_columnar_vectors(rows); },
      [&](const auto& s) { return save_segment_vector_sidecar(root, table, name, s); }));
  const Path graph_path = segment_graph_bin_path(root, table, name);
  if (!graphs) {
    if (replace) NYVALO_TRY(base::remove_file_if_present(graph_path));  // an older segment's graph
  } else {
    NYVALO_TRY(write_vector_file(
        graph_path, replace, [&] { return segment_graph(rows); },
        [&](const auto& g) { return index::dense::hnsw_codec::write_index_file(graph_path, g); }));
  }
  NYVALO_TRY(write_vector_file(
      segment_quant_bin_path(root, table, name), replace, [&] { return snapshot_for_columnar_quant(rows); },
      [&](const auto& s) { return save_segment_quant_sidecar(root, table, name, s); }));
  const std::optional<TurboQuantConfig> tq = turboquant_config();
  return write_vector_file(
      segment_turboquant_bin_path(root, table, name), replace,
      [&]() -> std::optional<index::dense::TurboQuantSnapshot> {
        if (!tq) return std::nullopt;
        return snapshot_for_columnar_turboquant(rows, tq->mode, tq->bits);
      },
      [&](const auto& s) { return save_segment_turboquant_sidecar(root, table, name, s); });
}

// Whether any row of the segment stores a vector: only the vector column is read. A read that
// fails answers true, so the whole read that follows reports the failure.
bool segment_holds_vectors(const Path& path) {
  auto file = storage::columnar::open_segment_file(path);
  if (!file) return true;
  const int field = storage::columnar::last_field_index(*file->schema, "embedding");
  if (field < 0) return false;
  auto batches = file->batches(file->all_row_groups(), file->leaf_columns({field}));
  if (!batches) return true;
  while (true) {
    auto batch = storage::columnar::read_next_batch(**batches);
    if (!batch) return true;
    if (!*batch) return false;
    const arrow::Array& vectors = *(*batch)->column(0);
    if (vectors.null_count() != vectors.length()) return true;
  }
}

// One segment's files; the record tells whether its BM25 files were written (or found current).
SegmentOutcome rebuild_one_segment(const Path& root, std::string_view table, const std::string& name,
                                   const SegmentRebuildOptions& options, const IndexBuildManifest& built,
                                   ProgressWriter& progress) {
  NYVALO_ASSIGN_OR_RETURN(const Path path,
                          storage::segment_file_path(TableManifestFile::segments_dir(root, table), name));
  if (!is_present(path)) return std::optional<SegmentBuildRecord>();

  bool bm25_written = false;
  const bool current = options.skip_up_to_date && options.bm25 &&
                       index_build_status::segment_sparse_up_to_date(root, table, name, path, built);
  if (!current) {
    // A segment without vectors gets no vector files, so its texts are all that is read.
    const bool texts_only = options.bm25 && (!options.vectors || !segment_holds_vectors(path));
    if (texts_only) {
      NYVALO_ASSIGN_OR_RETURN(const index::sparse::Bm25Snapshot snapshot, reader::bm25_snapshot_from_segment(path));
      NYVALO_TRY(save_segment_bm25_sidecar(root, table, name, snapshot));
      bm25_written = true;
      if (options.vectors) NYVALO_TRY(write_segment_vectors(root, table, name, {}, bm25_written, options.graphs));
    } else {
      NYVALO_ASSIGN_OR_RETURN(const std::vector<ColumnarDoc> rows, reader::read_segment(path));
      if (options.bm25) {
        NYVALO_TRY(save_segment_bm25_sidecar(root, table, name, reader::bm25_snapshot_from_documents(rows)));
        bm25_written = true;
      }
      if (options.vectors) NYVALO_TRY(write_segment_vectors(root, table, name, rows, bm25_written, options.graphs));
    }
  }
  SegmentBuildRecord record{name, current || bm25_written, index_build_status::parquet_mtime_secs(path)};
  progress.segment_finished();
  return std::optional<SegmentBuildRecord>(std::move(record));
}

// Segment positions ordered by file size, largest first (list order among equals), so the long
// tasks start before the short ones fill the pool.
std::vector<size_t> largest_first(const Path& root, std::string_view table, const std::vector<std::string>& names) {
  const Path dir = TableManifestFile::segments_dir(root, table);
  std::vector<uint64_t> sizes(names.size(), 0);
  for (size_t i = 0; i < names.size(); ++i) {
    if (!storage::is_plain_file_name(names[i])) continue;
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(dir / names[i], ec);
    if (!ec) sizes[i] = static_cast<uint64_t>(size);
  }
  std::vector<size_t> order(names.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sizes[a] > sizes[b]; });
  return order;
}

}  // namespace

Status rebuild_segment_sidecars(const Path& root, std::string_view table, const SegmentRebuildOptions& options) {
  if (!options.bm25 && !options.vectors) return {};
  const Path manifest_path = TableManifestFile::path_for_table(root, table);
  if (!is_present(manifest_path)) return {};
  NYVALO_ASSIGN_OR_RETURN(const TableManifestFile manifest, TableManifestFile::load(manifest_path));
  NYVALO_TRY(check_table_name(table));
  const std::vector<std::string>& names = manifest.segments;
  const uint32_t total = static_cast<uint32_t>(std::min<size_t>(names.size(), UINT32_MAX));

  IndexBuildManifest built = index_build_status::read_build_manifest(root, table);
  if (options.progress) {
    NYVALO_TRY(index_build_status::mark_index_building(root, table, IndexBuildPhase::kSegmentBm25, 0, total));
  }

  std::vector<SegmentOutcome> outcomes(names.size());
  ProgressWriter progress(root, table, total, options.progress);
  const std::vector<size_t> order = largest_first(root, table, names);
  const size_t threads = std::max<size_t>(1, std::min(ingest_thread_count(), names.size()));
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i = next.fetch_add(1); i < order.size(); i = next.fetch_add(1)) {
      const size_t s = order[i];
      outcomes[s] = rebuild_one_segment(root, table, names[s], options, built, progress);
    }
  };
  if (threads == 1) {
    worker();
  } else {
    tbb::task_arena arena(static_cast<int>(threads));
    arena.execute([&] {
      tbb::task_group group;
      for (size_t t = 0; t < threads; ++t) group.run(worker);
      group.wait();
    });
  }

  for (SegmentOutcome& outcome : outcomes) {
    if (!outcome) return Err(std::move(outcome).error());
    if (!*outcome) continue;
    SegmentBuildRecord& record = **outcome;
    auto same = std::find_if(built.segments.begin(), built.segments.end(),
                             [&](const SegmentBuildRecord& r) { return r.segment == record.segment; });
    if (same != built.segments.end()) {
      *same = std::move(record);
    } else {
      built.segments.push_back(std::move(record));
    }
  }
  std::erase_if(built.segments, [&](const SegmentBuildRecord& record) {
    return std::find(options.forget.begin(), options.forget.end(), record.segment) != options.forget.end();
  });
  NYVALO_TRY(index_build_status::write_build_manifest(root, table, built));
  if (options.progress && options.mark_ready) NYVALO_TRY(index_build_status::mark_index_ready(root, table));
  return {};
}

Status rebuild_segment_sidecars_with_progress(const Path& root, std::string_view table, bool bm25, bool vectors,
                                              bool skip_up_to_date, bool progress) {
  return rebuild_segment_sidecars(root, table, {bm25, vectors, skip_up_to_date, progress, progress});
}

}  // namespace nyvalo::engine::persist
