#include "engine/persist/compaction_driver.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "base/heap_release.h"
#include "base/text_format.h"
#include "engine/index_build/build_settings.h"
#include "engine/index_build/index_files.h"
#include "engine/persist/load.h"
#include "engine/persist/reads.h"
#include "engine/index_build/segment_rebuild.h"
#include "engine/index_build/table_indexes.h"
#include "index/corpus.h"
#include "storage/crash_point.h"
#include "storage/manifest.h"
#include "storage/table_paths.h"
#include "storage/wal.h"

namespace nyvalo::engine::persist {

using storage::TableManifestFile;
using storage::cache::StorageCaches;

namespace {

// The five index files of a merged-away segment, and every cache entry of its files: nothing of
// a removed file stays mapped until a budget happens to evict it.
Status forget_removed_segment(const Path& root, std::string_view table, const std::string& name,
                              StorageCaches* caches) {
  const Path bm25 = segment_bm25_bin_path(root, table, name);
  const Path lexicon = segment_bm25_lex_path(root, table, name);
  const Path vectors = segment_vectors_bin_path(root, table, name);
  if (storage::is_plain_file_name(name)) NYVALO_TRY(remove_segment_index_files(root, table, name));
  if (caches != nullptr) {
    caches->invalidate_segment(TableManifestFile::segments_dir(root, table) / name);
    caches->invalidate_index_blob(bm25);
    caches->invalidate_index_blob(vectors);
    caches->invalidate_bm25_segment(bm25);
    caches->invalidate_lexicon(lexicon);
  }
  return {};
}

// The segments in `after` that `before` does not list.
std::vector<std::string> names_missing_from(const std::vector<std::string>& after,
                                            const std::vector<std::string>& before) {
  std::vector<std::string> out;
  for (const std::string& name : after) {
    if (std::find(before.begin(), before.end(), name) == before.end()) out.push_back(name);
  }
  return out;
}

// The files a merged segment gets: BM25 and lexicon, and its vector files. Its graph serves only
// the dense search over segment files, which runs for segment-only tables and for tables whose
// vectors are not held in memory (after a bulk ingest); a table searched through its in-memory
// graphs gets none, so a merge does not write its vectors once more inside a graph.
// The build records of the merged-away segments go.
SegmentRebuildOptions merged_segment_files(bool vectors_in_memory, const TableManifestFile* manifest,
                                           std::vector<std::string> removed) {
  const bool segment_only = manifest != nullptr && manifest->index_mode == storage::manifest::IndexMode::segment_only;
  SegmentRebuildOptions options;
  options.vectors = true;
  options.graphs = segment_only || !vectors_in_memory;
  options.forget = std::move(removed);
  return options;
}

// A compaction that failed after some of its merges were saved: those merges still get what a
// completed one gets (no stale route, no index file of a removed member, the new segments'
// index files), so their rows stay searchable. Their deleted ids were not forgotten, so the
// corpus and the table-level files need nothing.
Status finish_saved_merges(const Path& root, std::string_view table, bool vectors_in_memory,
                           const TableManifestFile& before, StorageCaches* caches) {
  NYVALO_ASSIGN_OR_RETURN(const std::optional<TableManifestFile> after, load_manifest_if_present(root, table));
  if (!after) return {};
  const std::vector<std::string> removed = names_missing_from(before.segments, after->segments);
  const std::vector<std::string> added = names_missing_from(after->segments, before.segments);
  if (removed.empty() && added.empty()) return {};
  NYVALO_ASSIGN_OR_RETURN(const bool had_route, drop_bm25_route(root, table, caches));
  for (const std::string& name : removed) NYVALO_TRY(forget_removed_segment(root, table, name, caches));
  if (caches != nullptr) {
    const Path dir = TableManifestFile::segments_dir(root, table);
    for (const std::string& name : added) caches->invalidate_segment(dir / name);
  }
  NYVALO_TRY(rebuild_segment_sidecars(root, table, merged_segment_files(vectors_in_memory, &before, removed)));
  NYVALO_TRY(rebuild_segment_id_ranges(root, table));
  if (had_route || after->query_mode == storage::QueryMode::routed) (void)build_bm25_route_index(root, table);
  return {};
}

// The in-memory corpus as one compaction reaches it: at once, or set aside while an add changes
// the table (an Auto compaction only).
struct CorpusReach {
  index::CorpusStore* corpus = nullptr;  // null: aside
  CorpusAside* aside = nullptr;

  bool vectors_in_memory(std::string_view table) const {
    if (corpus == nullptr) return aside->vectors_in_memory;
    const index::TableCorpus* held = corpus->table(table);
    return held != nullptr && held->has_vectors();
  }

  void forget(std::string_view table, std::span<const uint64_t> ids) const {
    if (corpus != nullptr) {
      corpus->remove_documents(table, ids);
    } else {
      aside->forgotten_ids.insert(aside->forgotten_ids.end(), ids.begin(), ids.end());
    }
  }
};

Result<storage::CompactReport> run_compaction(const Path& root, std::string_view table, const CorpusReach& reach,
                                              storage::CompactMode mode, const storage::CompactPolicy& policy,
                                              StorageCaches* caches) {
  NYVALO_TRY(replay_compaction_wal(root, table));
  // The flush log must not name a segment this compaction may merge away: after a crash between
  // the merge's manifest save and its member deletions, a replay would list the members again and
  // their rows would be there twice. Checkpoint it first; a log that cannot be checkpointed (it
  // names a present segment the manifest does not list, which only a reload repairs) stops here.
  if (is_present(storage::wal::flush_log_path(root, table))) {
    const Path manifest_path = TableManifestFile::path_for_table(root, table);
    NYVALO_ASSIGN_OR_RETURN(const TableManifestFile listed, TableManifestFile::load(manifest_path));
    NYVALO_ASSIGN_OR_RETURN(const bool checkpointed,
                            storage::wal::checkpoint_after_manifest(root, table, listed.segments,
                                                                    TableManifestFile::segments_dir(root, table)));
    if (!checkpointed && is_present(storage::wal::flush_log_path(root, table))) {
      return Err(base::format_text(
          "flush log of table {} names segments the manifest does not list; reopen the table before compacting",
          table));
    }
  }
  NYVALO_ASSIGN_OR_RETURN(const std::optional<TableManifestFile> before, load_manifest_if_present(root, table));
  Result<storage::CompactReport> compacted = storage::compaction::compact_table_segments(root, table, policy, mode);
  if (!compacted) {
    if (before) NYVALO_TRY(finish_saved_merges(root, table, reach.vectors_in_memory(table), *before, caches));
    return Err(std::move(compacted).error());
  }
  storage::CompactReport report = std::move(*compacted);
  if (report.merges == 0) return report;
  // Rows the merge dropped as deleted are gone from every segment and from the deleted-id file:
  // the corpus forgets them (or is told to, once the add beside it is done) before any later step
  // can fail, so no search of this process finds them again. The table-level files still hold
  // them until they are written below; their coverage record no longer matches the manifest, so
  // an open in between rebuilds them.
  reach.forget(table, report.forgotten_ids);

  NYVALO_ASSIGN_OR_RETURN(const bool had_route, drop_bm25_route(root, table, caches));
  for (const std::string& name : report.removed) NYVALO_TRY(forget_removed_segment(root, table, name, caches));
  storage::crash_point("compact.index_files_deleted");
  if (caches != nullptr) {
    for (const std::string& name : report.added) {
      caches->invalidate_segment(TableManifestFile::segments_dir(root, table) / name);
    }
  }

  NYVALO_TRY(storage::failure_point("compact.segment_files"));
  NYVALO_TRY(rebuild_segment_sidecars(
      root, table, merged_segment_files(reach.vectors_in_memory(table), before ? &*before : nullptr, report.removed)));
  storage::crash_point("compact.segment_files_written");
  base::return_free_heap();  // the merged rows read back to build those files
  // A compaction offered after a flush leaves the table-level files to the next checkpoint, as the
  // flush does (their coverage record no longer names the segments, so an open in between
  // rebuilds them); a compaction asked for writes them.
  NYVALO_TRY(storage::failure_point("compact.table_indexes"));
  if (mode != storage::CompactMode::Auto) NYVALO_TRY(save_table_indexes(root, table, *reach.corpus, kTableShardCount));

  std::vector<uint8_t> tiers;
  tiers.reserve(report.added_tiers.size());
  for (const auto& [name, tier] : report.added_tiers) tiers.push_back(tier);
  NYVALO_TRY(storage::wal::append_compaction(root, table, report.removed, report.added, tiers));
  storage::crash_point("compact.logged");

  const Path manifest_path = TableManifestFile::path_for_table(root, table);
  NYVALO_ASSIGN_OR_RETURN(const TableManifestFile manifest, TableManifestFile::load(manifest_path));
  NYVALO_TRY(storage::wal::checkpoint_after_manifest(root, table, manifest.segments,
                                                     TableManifestFile::segments_dir(root, table)));
  NYVALO_TRY(storage::wal::truncate_compactions(root, table));
  storage::crash_point("compact.log_removed");
  NYVALO_TRY(rebuild_segment_id_ranges(root, table));

  if (had_route || manifest.query_mode == storage::QueryMode::routed) {
    (void)build_bm25_route_index(root, table);  // without a route the lexicons decide
  }
  return report;
}

}  // namespace

Result<storage::CompactReport> compact_table(const Path& root, std::string_view table, index::CorpusStore& corpus,
                                             storage::CompactMode mode, const storage::CompactPolicy& policy,
                                             StorageCaches* caches) {
  return run_compaction(root, table, CorpusReach{&corpus, nullptr}, mode, policy, caches);
}

Result<storage::CompactReport> compact_table_aside(const Path& root, std::string_view table, CorpusAside& aside,
                                                   const storage::CompactPolicy& policy, StorageCaches* caches) {
  return run_compaction(root, table, CorpusReach{nullptr, &aside}, storage::CompactMode::Auto, policy, caches);
}

}  // namespace nyvalo::engine::persist
