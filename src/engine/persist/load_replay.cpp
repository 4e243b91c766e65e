/*
 * Replays a table's flush log and compaction log against a manifest held in memory, and loads that
 * manifest when its file exists. Flush replay appends each logged segment that is present on disk
 * but not yet listed, first writing any missing BM25 and vector sidecars and building the
 * segment's metadata from its rows. Compaction replay drops listed segments whose files are gone,
 * lists added segments whose files exist, and fills in their tiers. Every write goes through
 * LoadWrites::attempt, and a log is cleared only once the manifest that covers it has been saved.
 */
#include "engine/persist/load_replay.h"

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
#include "storage/segment_identity.h"
#include "storage/table_paths.h"
#include "storage/wal.h"

namespace nyvalo::engine::persist {

Result<uint64_t> replay_flush_log(const Path& root, std::string_view table,
                                  std::optional<TableManifestFile>& manifest, LoadWrites& writes) {
  NYVALO_ASSIGN_OR_RETURN(const std::vector<storage::wal::WalFlushRecord> records,
                          storage::wal::read_flushes(root, table));
  // An empty log leaves the manifest untouched and checkpoints nothing.
  if (records.empty()) return uint64_t{0};
  const Path manifest_path = TableManifestFile::path_for_table(root, table);
  const bool had_manifest = manifest.has_value();
  TableManifestFile replayed = had_manifest ? *manifest : TableManifestFile{};
  const Path dir = TableManifestFile::segments_dir(root, table);
  uint64_t added = 0;
  for (const auto& record : records) {
    // A segment already listed is skipped, so replaying the same log twice adds nothing.
    if (std::find(replayed.segments.begin(), replayed.segments.end(), record.segment) != replayed.segments.end()) {
      continue;
    }
    NYVALO_ASSIGN_OR_RETURN(const Path path, storage::segment_file_path(dir, record.segment));
    // The record stays in the log, because only a later checkpoint removes it.
    if (!is_present(path)) {
      warn(base::format_text("flush log of table {} names segment {}, which is missing; record skipped", table,
                             record.segment));
      continue;
    }
    NYVALO_ASSIGN_OR_RETURN(const std::vector<ColumnarDoc> rows,
                            named(path, storage::columnar::reader::read_segment(path)));
    const Path bm25_path = segment_bm25_bin_path(root, table, record.segment);
    // An existing sidecar is kept as it is and is not checked against the rows here.
    if (!is_present(bm25_path)) {
      NYVALO_TRY(writes.attempt(save_segment_bm25_sidecar(root, table, record.segment,
                                                          bm25_snapshot_from_documents(rows)),
                                bm25_path, false));
    }
    const Path vectors_path = segment_vectors_bin_path(root, table, record.segment);
    // A vector sidecar is written only when the rows carry vectors and no such file exists.
    if (auto vectors = snapshot_for_columnar_vectors(rows); vectors && !is_present(vectors_path)) {
      NYVALO_TRY(writes.attempt(save_segment_vector_sidecar(root, table, record.segment, *vectors), vectors_path, false));
    }
    storage::crash_point("replay.sidecars_written");
    SegmentMeta meta;
    meta.file = record.segment;
    // An empty segment keeps the default id bounds and does not advance the assigned id. For rows
    // with ids 7, 3 and 9, min_id is 3, max_id is 9, and note_assigned_id(9) is called.
    if (!rows.empty()) {
      const auto [lo, hi] = std::minmax_element(rows.begin(), rows.end(),
                                                [](const ColumnarDoc& a, const ColumnarDoc& b) { return a.id < b.id; });
      meta.min_id = lo->id;
      meta.max_id = hi->id;
      replayed.note_assigned_id(hi->id);
    }
    meta.row_count = rows.size();
    meta.byte_size = base::file_size_or_zero(path);
    if (auto identity = storage::read_segment_identity(path)) storage::record_segment_identity(meta, *identity);
    meta.tier = SegmentMeta::tier_for_bytes(meta.byte_size);
    meta.generation = replayed.next_generation();
    meta.created_at = base::unix_seconds_now();
    replayed.push_segment_meta(std::move(meta));
    ++added;
  }
  // With no manifest file and nothing added, the optional stays unset, so no manifest is created.
  if (added > 0 || had_manifest) manifest = std::move(replayed);
  bool saved = true;
  if (added > 0) {
    storage::crash_point("replay.manifest_save");
    const bool before = writes.unwritten;
    NYVALO_TRY(writes.attempt(manifest->save(manifest_path), manifest_path, true));
    // The save counts as done only if attempt left writes.unwritten as it found it. A write that
    // was held back must keep the flush log for the next load.
    saved = writes.unwritten == before;
    storage::crash_point("replay.manifest_saved");
  }
  // The log goes only once the manifest naming its segments is on disk.
  if (saved) {
    // Without a manifest, the checkpoint is given an empty segment list.
    const std::vector<std::string> none;
    const auto checkpointed = storage::wal::checkpoint_after_manifest(root, table, manifest ? manifest->segments : none, dir);
    // A checkpoint error is turned into a Status so that attempt can record it against the
    // checkpoint path.
    NYVALO_TRY(writes.attempt(checkpointed ? Status{} : Status(Err(checkpointed.error())),
                              storage::wal::checkpoint_path(root, table), true));
  }
  return added;
}

Result<uint64_t> replay_compaction_log(const Path& root, std::string_view table,
                                       std::optional<TableManifestFile>& manifest, LoadWrites& writes) {
  NYVALO_ASSIGN_OR_RETURN(const std::vector<storage::wal::WalCompactionRecord> records,
                          storage::wal::read_compactions(root, table));
  // Without a manifest there is nothing to reconcile, and the log is kept.
  if (records.empty() || !manifest) return uint64_t{0};
  const Path manifest_path = TableManifestFile::path_for_table(root, table);
  const Path dir = TableManifestFile::segments_dir(root, table);
  auto listed = [&](const std::string& name) {
    return std::find(manifest->segments.begin(), manifest->segments.end(), name) != manifest->segments.end();
  };
  auto file_present = [&](const std::string& name) -> Result<bool> {
    NYVALO_ASSIGN_OR_RETURN(const Path path, storage::segment_file_path(dir, name));
    return is_present(path);
  };
  uint64_t changes = 0;
  for (const auto& record : records) {
    for (const std::string& name : record.removed) {
      NYVALO_ASSIGN_OR_RETURN(const bool present, file_present(name));
      // A segment is removed only when it is listed and its file is gone. A listed input whose
      // file still exists stays in the manifest.
      if (listed(name) && !present) {
        manifest->remove_segment(name);
        ++changes;
      }
    }
    for (size_t k = 0; k < record.added.size(); ++k) {
      const std::string& name = record.added[k];
      NYVALO_ASSIGN_OR_RETURN(const bool present, file_present(name));
      // An output is listed only once its file exists on disk.
      if (!listed(name) && present) {
        manifest->push_segment(name);
        ++changes;
      }
      // added_tiers may be shorter than added, and 0 there means no tier. Only the first meta with
      // this name is changed, and only when its tier is still 0.
      if (k < record.added_tiers.size() && record.added_tiers[k] != 0) {
        for (SegmentMeta& meta : manifest->segment_meta) {
          if (meta.file != name) continue;
          if (meta.tier == 0) meta.tier = record.added_tiers[k];
          break;
        }
      }
    }
  }
  bool saved = true;
  if (changes > 0) {
    const bool before = writes.unwritten;
    NYVALO_TRY(writes.attempt(manifest->save(manifest_path), manifest_path, true));
    saved = writes.unwritten == before;
  }
  // Truncation also waits until every listed segment's file is present.
  bool all_present = true;
  for (const std::string& name : manifest->segments) {
    NYVALO_ASSIGN_OR_RETURN(const bool present, file_present(name));
    all_present = all_present && present;
  }
  // Both conditions must hold, so a held-back save or a missing file keeps the compaction log for
  // the next load.
  if (saved && all_present) {
    NYVALO_TRY(writes.attempt(storage::wal::truncate_compactions(root, table),
                              storage::wal::compaction_log_path(root, table), true));
  }
  return changes;
}

Result<std::optional<TableManifestFile>> manifest_if_present(const Path& root, std::string_view table) {
  const Path path = TableManifestFile::path_for_table(root, table);
  // An absent manifest file is not an error; it gives an empty optional.
  if (!is_present(path)) return std::optional<TableManifestFile>();
  NYVALO_ASSIGN_OR_RETURN(TableManifestFile manifest, named(path, TableManifestFile::load(path)));
  return std::optional<TableManifestFile>(std::move(manifest));
}

}  // namespace nyvalo::engine::persist
