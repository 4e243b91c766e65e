/*
 * Runs the index build that makes a bulk-ingested table searchable, as a series of steps framed by
 * status writes. finalize_bulk_table_indexes writes "building" at phase kSegmentBm25 and then runs
 * build_steps. It writes "ready" only when every step succeeded; otherwise fail_build records
 * "failed". finalize_bulk_wal is the build's first step and can also be called on its own. It
 * syncs the listed segment files before the flush log is synced and checkpointed, so segment data
 * reaches disk before the log that names it is checkpointed. Crash and failure points mark the
 * boundaries between steps.
 */
#include "engine/persist/bulk_finalize.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/file_io.h"
#include "engine/index_build/build_status.h"
#include "engine/persist/load.h"
#include "engine/index_build/segment_rebuild.h"
#include "engine/index_build/table_indexes.h"
#include "engine/persist/table_settings.h"
#include "storage/crash_point.h"
#include "storage/manifest.h"
#include "storage/table_paths.h"
#include "storage/wal.h"

namespace nyvalo::engine::persist {

using index_build_status::IndexBuildPhase;
using index_build_status::IndexBuildState;
using storage::TableManifestFile;

namespace {

// fsync of every listed segment file that is present, then of the segments folder.
Status sync_listed_segments(const Path& root, std::string_view table, const TableManifestFile& manifest) {
  // Each manifest name is resolved against the table's segments folder; a name that
  // segment_file_path rejects ends the sync with its error.
  const Path dir = TableManifestFile::segments_dir(root, table);
  bool any = false;
  for (const std::string& name : manifest.segments) {
    NYVALO_ASSIGN_OR_RETURN(const Path path, storage::segment_file_path(dir, name));
    // A listed segment whose file is absent is skipped rather than failing the sync.
    if (!is_present(path)) continue;
    NYVALO_TRY(base::fsync_file(path));
    any = true;
  }
  // The folder is synced only when at least one file was. For example, a manifest listing two
  // names with neither file present syncs nothing.
  if (any) NYVALO_TRY(base::fsync_directory(dir));
  return {};
}

// Records "failed" with the failure's message (its own failure is dropped) and answers the failure.
Status fail_build(const Path& root, std::string_view table, base::Failure failure) {
  (void)index_build_status::mark_index_failed(root, table, failure.message);
  return Err(std::move(failure));
}

// The build's steps 3 to 11; their first failure is the build's failure.
Status build_steps(const Path& root, std::string_view table, index::CorpusStore& corpus, uint32_t workers,
                   storage::cache::StorageCaches* caches, bool reload_texts, uint32_t total) {
  // The flush log is finalised first, so segments are synced and the log checkpointed before any
  // index file is built from them.
  NYVALO_TRY(finalize_bulk_wal(root, table));

  // Every segment gets the vector files a flush writes, so dense search finds the bulk rows (a
  // segment without vectors gets none); the rows are not held in memory to tell beforehand.
  SegmentRebuildOptions options;
  options.vectors = true;
  options.mark_ready = false;  // "ready" only once the whole build is done
  NYVALO_TRY(rebuild_segment_sidecars(root, table, options));
  // An injected failure here ends the build after the per-segment files exist, and the status is
  // left "failed".
  NYVALO_TRY(storage::failure_point("finalize.segment_files"));

  // The mode is read through the caches. In segment_only mode the term route file is the only
  // table-level file this build writes.
  NYVALO_ASSIGN_OR_RETURN(const storage::manifest::IndexMode mode, table_index_mode(root, table, caches));
  if (mode == storage::manifest::IndexMode::segment_only) {
    (void)build_bm25_route_index(root, table);  // the lexicons still decide without a route
    storage::crash_point("finalize.route_written");
  }
  // The mode is read again rather than reusing `mode`, so the merged-table branch follows what
  // table_index_mode answers after the route step.
  NYVALO_ASSIGN_OR_RETURN(const storage::manifest::IndexMode again, table_index_mode(root, table, caches));
  if (again != storage::manifest::IndexMode::segment_only) {
    // Each phase is recorded before its step, with progress total of total. A crash mid-step
    // therefore leaves "building" with the phase that was running, for an open to find.
    NYVALO_TRY(index_build_status::mark_index_building(root, table, IndexBuildPhase::kMergeBm25, total, total));
    NYVALO_TRY(restore_bm25_index(root, table, corpus, workers, caches));
    NYVALO_TRY(index_build_status::mark_index_building(root, table, IndexBuildPhase::kTableIndexes, total, total));
    NYVALO_TRY(save_table_indexes(root, table, corpus, workers));
    // reload_texts adds a third phase that reloads row texts from the segments into the corpus.
    if (reload_texts) {
      NYVALO_TRY(index_build_status::mark_index_building(root, table, IndexBuildPhase::kReloadTexts, total, total));
      NYVALO_TRY(reload_table_texts_from_segments(root, table, corpus, workers));
    }
  }
  // Segment id ranges are rebuilt in both modes, and only after the other index files exist.
  NYVALO_TRY(rebuild_segment_id_ranges(root, table));
  storage::crash_point("finalize.ranges_rebuilt");
  return {};
}

}  // namespace

Status finalize_bulk_wal(const Path& root, std::string_view table) {
  const Path manifest_path = TableManifestFile::path_for_table(root, table);
  std::optional<TableManifestFile> manifest;
  if (is_present(manifest_path)) {
    NYVALO_ASSIGN_OR_RETURN(manifest, TableManifestFile::load(manifest_path));
    NYVALO_TRY(sync_listed_segments(root, table, *manifest));
    storage::crash_point("finalize.segments_synced");
  }
  NYVALO_TRY(storage::wal::sync_flush_log(root, table));
  if (!manifest) return {};
  NYVALO_TRY(storage::wal::checkpoint_after_manifest(root, table, manifest->segments,
                                                     TableManifestFile::segments_dir(root, table)));
  storage::crash_point("finalize.log_checkpointed");
  return {};
}

Status finalize_bulk_table_indexes(const Path& root, std::string_view table, index::CorpusStore& corpus,
                                   uint32_t workers, storage::cache::StorageCaches* caches, bool reload_texts) {
  // At least one worker, so a caller passing 0 still gets a build.
  workers = std::max<uint32_t>(workers, 1);
  const Path manifest_path = TableManifestFile::path_for_table(root, table);
  // total stays 0 when there is no manifest. Otherwise it is the segment count clamped to
  // UINT32_MAX; for example, 5 segments record 0 of 5 done.
  uint32_t total = 0;
  if (is_present(manifest_path)) {
    NYVALO_ASSIGN_OR_RETURN(const TableManifestFile manifest, TableManifestFile::load(manifest_path));
    total = static_cast<uint32_t>(std::min<size_t>(manifest.segments.size(), UINT32_MAX));
  }
  // The initial status is building, phase kSegmentBm25, 0 of total, the optional field empty,
  // stamped with the current Unix time. If this write fails, the build does not start and no
  // "failed" is recorded.
  NYVALO_TRY(index_build_status::write_index_build_status(
      root, table,
      {IndexBuildState::kBuilding, IndexBuildPhase::kSegmentBm25, 0, total, std::nullopt,
       base::unix_seconds_now()}));
  // A failing step's error is moved out and handed to fail_build, which records it and returns it
  // unchanged.
  if (Status built = build_steps(root, table, corpus, workers, caches, reload_texts, total); !built) {
    return fail_build(root, table, std::move(built).error());
  }
  // Success answers the result of writing "ready". If that write fails, the status stays at the
  // last building phase.
  return index_build_status::mark_index_ready(root, table);
}

}  // namespace nyvalo::engine::persist
