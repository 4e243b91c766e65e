#include "engine/index_build/segment_rebuild.h"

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
#include "engine/index_build/build_status.h"
#include "engine/index_build/build_settings.h"
#include "engine/index_build/index_files.h"
#include "engine/index_build/vector_snapshots.h"
#include "index/corpus.h"
#include "index/dense/hnsw_codec.h"
#include "index/dense/hnsw_index.h"
#include "index/sparse/bm25.h"
#include "storage/columnar/arrow_util.h"
#include "storage/columnar/reader.h"
#include "storage/columnar/segment_file.h"
#include "engine/index_build/segment_bm25_build.h"
#include "storage/crash_point.h"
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

// Writes one vector file: when it is missing, or always when `replace` (the segment's BM25 was
// just rebuilt, so any vector file there belongs to an older segment of that name; it is removed
// when there is nothing to write).
template <class Make, class Save>
Status write_vector_file(const Path& path, bool replace, Make&& make, Save&& save) {
  if (!replace && is_present(path)) return {};
  auto snapshot = make();
  if (!snapshot) return replace ? base::remove_file_if_present(path) : Status{};
  return save(*snapshot);
}

// The segment's vector files from its file's vector column, read once and only when one of them
// is to be written; with `graphs`, also its graph over the raw vectors (none below the smallest
// graph a segment keeps).
Status write_segment_vectors(const Path& root, std::string_view table, const std::string& name,
                             const Path& segment_path, bool replace, bool graphs) {
  const Path vectors_path = segment_vectors_bin_path(root, table, name);
  const Path graph_path = segment_graph_bin_path(root, table, name);
  const Path quant_path = segment_quant_bin_path(root, table, name);
  const Path turboquant_path = segment_turboquant_bin_path(root, table, name);
  const std::optional<TurboQuantConfig> tq = turboquant_config();
  if (!graphs && replace) NYVALO_TRY(base::remove_file_if_present(graph_path));  // an older segment's graph
  const bool wanted = replace || !is_present(vectors_path) || (graphs && !is_present(graph_path)) ||
                      !is_present(quant_path) || (tq && !is_present(turboquant_path));
  if (!wanted) return {};
  NYVALO_ASSIGN_OR_RETURN(std::optional<index::dense::VectorSnapshot> vectors, segment_file_vectors(segment_path));

  // The three files are made from the same read vectors side by side; the first failure in this
  // order is the answer.
  Status raw_written;
  Status quant_written;
  Status turboquant_written;
  {
    tbb::task_group group;
    group.run([&] {
      raw_written = write_vector_file(
          vectors_path, replace, [&] { return vectors ? &*vectors : nullptr; },
          [&](const auto& s) { return save_segment_vector_sidecar(root, table, name, s); });
    });
    group.run([&] {
      quant_written = write_vector_file(
          quant_path, replace, [&] { return vectors ? quant_for_vectors(*vectors) : std::nullopt; },
          [&](const auto& s) { return save_segment_quant_sidecar(root, table, name, s); });
    });
    group.run([&] {
      turboquant_written = write_vector_file(
          turboquant_path, replace,
          [&]() -> std::optional<index::dense::TurboQuantSnapshot> {
            if (!tq || !vectors) return std::nullopt;
            return turboquant_for_vectors(*vectors, tq->mode, tq->bits);
          },
          [&](const auto& s) { return save_segment_turboquant_sidecar(root, table, name, s); });
    });
    group.wait();
  }
  NYVALO_TRY(raw_written);
  NYVALO_TRY(quant_written);
  NYVALO_TRY(turboquant_written);
  if (!graphs) return {};
  // Last: the graph takes the rows over. It keeps its vectors in the file: its readers (the dense
  // step of segment-only and bulk tables) search it without the table's rows in memory.
  return write_vector_file(
      graph_path, replace,
      [&]() -> std::optional<index::dense::HnswIndex> {
        if (!vectors || vectors->ids.size() < index::kSegmentGraphMinNodes) return std::nullopt;
        const size_t dim = vectors->dim;
        return index::dense::HnswIndex::build(std::move(vectors->ids), std::move(vectors->data), dim);
      },
      [&](const auto& g) {
        return index::dense::hnsw_codec::write_index_file(graph_path, g, index::dense::GraphFileRows::kInFile);
      });
}

}  // namespace

Status rebuild_segment_vector_files(const Path& root, std::string_view table, const std::string& segment) {
  NYVALO_TRY(check_table_name(table));
  NYVALO_ASSIGN_OR_RETURN(const Path path,
                          storage::segment_file_path(TableManifestFile::segments_dir(root, table), segment));
  return write_segment_vectors(root, table, segment, path, true, true);
}

Status write_missing_segment_vector_files(const Path& root, std::string_view table, const std::string& segment) {
  NYVALO_TRY(check_table_name(table));
  NYVALO_ASSIGN_OR_RETURN(const Path path,
                          storage::segment_file_path(TableManifestFile::segments_dir(root, table), segment));
  if (!is_present(path)) return {};
  return write_segment_vectors(root, table, segment, path, false, false);
}

namespace {

// One segment's files; the record tells whether its BM25 files were written (or found current).
SegmentOutcome rebuild_one_segment(const Path& root, std::string_view table, const std::string& name,
                                   const SegmentRebuildOptions& options, const IndexBuildManifest& built,
                                   ProgressWriter& progress) {
  NYVALO_ASSIGN_OR_RETURN(const Path path,
                          storage::segment_file_path(TableManifestFile::segments_dir(root, table), name));
  if (!is_present(path)) return std::optional<SegmentBuildRecord>();

  const bool current = options.skip_up_to_date && options.bm25 &&
                       index_build_status::segment_sparse_up_to_date(root, table, name, path, built);
  const bool bm25_written = !current && options.bm25;
  if (!current) {
    // Each part reads only its own columns of the file (no row is decoded into a document), so
    // the two run side by side; the BM25 failure comes first. Vector files beside BM25 files
    // written again are replaced (any there belong to an older segment of that name).
    Status bm25_saved;
    Status vectors_saved;
    tbb::task_group group;
    if (options.vectors) {
      group.run([&] { vectors_saved = write_segment_vectors(root, table, name, path, bm25_written, options.graphs); });
    }
    if (options.bm25) {
      group.run([&] {
        bm25_saved = [&]() -> Status {
          NYVALO_ASSIGN_OR_RETURN(const index::sparse::Bm25Snapshot snapshot, bm25_snapshot_from_segment(path));
          NYVALO_TRY(save_segment_bm25_sidecar(root, table, name, snapshot));
          storage::crash_point("rebuild.segment_bm25_written");
          return Status{};
        }();
      });
    }
    group.wait();
    NYVALO_TRY(bm25_saved);
    NYVALO_TRY(vectors_saved);
  } else if (options.vectors) {
    // Current BM25 files do not make the segment whole: whatever vector file it lacks (a build
    // stopped between its BM25 and its vector files) is written.
    NYVALO_TRY(write_segment_vectors(root, table, name, path, false, options.graphs));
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
  return rebuild_segment_sidecars(
      root, table,
      {.bm25 = bm25, .vectors = vectors, .skip_up_to_date = skip_up_to_date, .progress = progress, .mark_ready = progress, .forget = {}});
}

}  // namespace nyvalo::engine::persist
