#include "engine/persist/load.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/heap_release.h"
#include "base/os_error.h"
#include "base/text_format.h"
#include "base/utf8.h"
#include "engine/index_build/build_settings.h"
#include "engine/index_build/index_coverage.h"
#include "engine/index_build/index_files.h"
#include "engine/persist/load_bm25_choice.h"
#include "engine/persist/load_checks.h"
#include "engine/persist/load_indexes.h"
#include "engine/persist/load_replay.h"
#include "engine/persist/load_rows.h"
#include "engine/persist/load_segments.h"
#include "engine/persist/load_vectors.h"
#include "engine/persist/load_support.h"
#include "engine/persist/reads.h"
#include "engine/persist/segment_checks.h"
#include "engine/persist/table_settings.h"
#include "engine/persist/tombstones.h"
#include "storage/columnar/reader.h"

// The load of one table is a short driver (load_table_files) over named steps, each in a file of
// its own: the log replay (load_replay.cpp), the segment reads (load_segments.cpp, with the damage
// checks of load_checks.cpp, the vector files read into rows readied for them by load_vectors.cpp),
// the choice of bm25.bin (load_bm25_choice.cpp), the row storing (load_rows.cpp) and the index
// restore (load_indexes.cpp); load_support.h holds what they share.

namespace nyvalo::engine::persist {

namespace {

// Ids handed out after a load start above every id the manifest or the deleted-id file has seen,
// so that no id is used twice (a deleted id reused would be hidden at once).
void reserve_ids_above(index::CorpusStore& corpus, std::string_view table, const TableManifestFile& manifest,
                       const std::set<uint64_t>& deleted) {
  std::optional<uint64_t> highest = manifest.largest_known_id();
  if (!deleted.empty() && (!highest || *highest < *deleted.rbegin())) highest = *deleted.rbegin();
  if (!highest) return;
  corpus.reserve_next_id(table, *highest == std::numeric_limits<uint64_t>::max() ? *highest : *highest + 1);
}

Result<uint64_t> load_segment_only_rows(const Path& root, std::string_view table, index::CorpusStore& corpus,
                                        const TableManifestFile& manifest) {
  NYVALO_ASSIGN_OR_RETURN(const std::set<uint64_t> deleted, read_checked_tombstones(root, table, manifest));
  NYVALO_ASSIGN_OR_RETURN(const auto segments, listed_segment_paths(root, table, manifest));
  NYVALO_TRY(check_listed_segment_identities(root, table, manifest));
  corpus.ensure_table(table);
  uint64_t rows = 0;
  for (const auto& [name, path] : segments) {
    NYVALO_ASSIGN_OR_RETURN(const auto shape, named(path, storage::columnar::reader::read_segment_footer_shape(path)));
    NYVALO_TRY(check_segment_matches_entry(path, entry_of(manifest, name), shape.rows, shape.ids));
    rows += shape.rows;
  }
  reserve_ids_above(corpus, table, manifest, deleted);
  warn_unpruned(table, prune_tombstones(root, table, [&](std::span<const uint64_t> ids) {
    return ids_held_by_segments(root, table, manifest, ids);
  }));
  return rows;
}

// One merged table load as its steps pass it on: what the manifest lists, the segments read, the
// BM25 source chosen and the rows stored.
struct TableLoad {
  TableLoad(const Path& root, std::string_view table, index::CorpusStore& corpus, StorageCaches* caches,
            LoadWrites& writes, const TableManifestFile& manifest)
      : root(root), table(table), corpus(corpus), caches(caches), writes(writes), manifest(manifest) {}

  const Path& root;
  std::string_view table;
  index::CorpusStore& corpus;
  StorageCaches* caches;
  LoadWrites& writes;
  const TableManifestFile& manifest;
  const uint32_t shards = kTableShardCount;
  std::set<uint64_t> deleted;
  std::vector<SegmentLoad> loads;
  // BM25: bm25.bin when the coverage record ties it to these rows, else the merge of the
  // segments' own files. bm25.bin is read and built as a task beside the segment reads and the
  // storing of their rows; the segments' files are read only if it is refused.
  std::optional<TableIndexCoverage> record;
  bool try_table_bm25 = false;
  TableBm25Read table_bm25_read;
  RowIds row_ids;
  std::vector<dense::TurboQuantSnapshot> turboquant;
  // The vector store's rows, readied for the segments' vector files before they are read.
  StagedVectorRows staged_vectors;
  uint64_t stored = 0;
  std::optional<TableBm25File> table_bm25;
  std::vector<sparse::Bm25Snapshot> bm25_parts;
};

// The deleted ids, then every listed segment read in parallel (with its BM25 snapshot unless
// bm25.bin may serve, whose read starts beside them). A damaged deleted-id file refuses the table
// before any row is read.
Status read_segments(TableLoad& run) {
  NYVALO_ASSIGN_OR_RETURN(run.deleted, read_checked_tombstones(run.root, run.table, run.manifest));
  NYVALO_ASSIGN_OR_RETURN(auto segments, listed_segment_paths(run.root, run.table, run.manifest));
  NYVALO_TRY(check_listed_segment_identities(run.root, run.table, run.manifest));
  run.loads.reserve(segments.size());
  for (auto& [name, path] : segments) {
    SegmentLoad& load = run.loads.emplace_back();
    load.meta = entry_of(run.manifest, name);
    load.name = std::move(name);
    load.path = std::move(path);
  }
  run.record = read_table_index_coverage(run.root, run.table);
  run.try_table_bm25 = table_bm25_may_serve(run.root, run.table, run.manifest, run.shards, run.record);
  if (run.try_table_bm25) run.table_bm25_read.start(run.root, run.table, run.record->bm25_checksum);
  stage_vector_rows(run.root, run.table, run.shards, run.loads, run.staged_vectors);
  run_on_ingest_pool(run.loads.size(),
                     [&](size_t i) { load_segment(run.root, run.table, run.loads[i], !run.try_table_bm25); });
  for (const SegmentLoad& load : run.loads) {
    if (!load.rows) return Err(load.rows.error());
  }
  run.row_ids = row_ids_of(run.loads);
  return {};
}

// The segment files the reads found wanting written again, and each segment's TurboQuant codes.
Status repair_segment_files(TableLoad& run) {
  for (SegmentLoad& load : run.loads) {
    rewrite_segment_vectors(run.root, run.table, load, run.caches, run.writes);
    NYVALO_ASSIGN_OR_RETURN(auto codes, segment_turboquant(run.root, run.table, load, run.writes));
    if (codes) run.turboquant.push_back(std::move(*codes));
  }
  return {};
}

// bm25.bin when it indexes exactly the rows read, else every segment's BM25 snapshot (read now
// when bm25.bin was tried first).
Status choose_bm25(TableLoad& run) {
  if (run.try_table_bm25) {
    run.table_bm25 = run.table_bm25_read.take();
    if (run.table_bm25 && !bm25_indexes_rows(*run.table_bm25, run.row_ids, run.record->rows)) run.table_bm25.reset();
    if (!run.table_bm25) {
      run_on_ingest_pool(run.loads.size(), [&](size_t i) { load_segment_bm25(run.root, run.table, run.loads[i]); });
      for (const SegmentLoad& load : run.loads) {
        if (!load.rows) return Err(load.rows.error());
      }
    }
  }
  run.bm25_parts.reserve(run.loads.size());
  for (SegmentLoad& load : run.loads) {
    if (load.bm25) run.bm25_parts.push_back(std::move(*load.bm25));
  }
  return {};
}

// Links the stored rows and lets go of the reads: the vector files are unmapped, the table holds
// its vectors in its own rows from here on.
void finish_reads(TableLoad& run) {
  // Distinct ids read into a table that held none are its ids, in order.
  run.corpus.link_stored_neighbours(run.table, run.row_ids.distinct ? std::span<const uint64_t>(run.row_ids.sorted)
                                                                    : std::span<const uint64_t>());
  run.row_ids = RowIds{};
  run.loads.clear();
  drop_unhanded_rows(run.staged_vectors);
}

// Every in-memory index of the stored rows, from the BM25 source chosen.
Status restore_table_indexes(TableLoad& run) {
  if (run.stored == 0) return {};
  const index::TableCorpus* rows = run.corpus.table(run.table);
  const bool current = table_indexes_cover(
      run.root, run.table,
      TableIndexCoverage{run.manifest.segments, rows ? rows->doc_count() : 0, run.shards, false, 0,
                         segment_footers_of(run.manifest)});
  LoadedBm25 bm25 = run.table_bm25 ? LoadedBm25(std::move(run.table_bm25->index))
                                   : loaded_bm25(merge_segment_snapshots(std::move(run.bm25_parts)));
  return restore_indexes(run.root, run.table, run.corpus, run.shards, run.caches, std::move(bm25), run.writes,
                         std::move(run.turboquant), current,
                         staged_row_hashes(run.corpus, run.table, run.staged_vectors));
}

// Ids handed out start above every id seen; deleted ids of rows no longer held are pruned.
void settle_ids(TableLoad& run) {
  reserve_ids_above(run.corpus, run.table, run.manifest, run.deleted);
  const index::TableCorpus* rows = run.corpus.table(run.table);
  auto held_ids = [&](std::span<const uint64_t> ids) -> Result<std::vector<uint64_t>> {
    std::vector<uint64_t> kept;
    for (const uint64_t id : ids) {
      if (rows != nullptr && rows->docs.contains(id)) kept.push_back(id);
    }
    return kept;
  };
  warn_unpruned(run.table, prune_tombstones(run.root, run.table, held_ids));
}

// The load of a merged table: its steps in order.
Result<uint64_t> load_merged_table(TableLoad& run) {
  NYVALO_TRY(read_segments(run));
  NYVALO_TRY(repair_segment_files(run));
  hand_staged_rows(run.corpus, run.table, run.loads, run.row_ids.distinct, run.staged_vectors);
  run.stored = store_segment_rows(run.root, run.table, run.corpus, run.caches, run.loads, run.row_ids.distinct,
                                  run.shards);
  note_rows_stored(run.corpus, run.table, run.staged_vectors);
  NYVALO_TRY(choose_bm25(run));
  finish_reads(run);
  NYVALO_TRY(restore_table_indexes(run));
  settle_ids(run);
  return run.stored;
}

// Replays both logs against the manifest, then loads the table as its index mode keeps it.
Result<uint64_t> load_table_files(const Path& root, std::string_view table, index::CorpusStore& corpus,
                                  StorageCaches* caches, LoadWrites& writes) {
  NYVALO_ASSIGN_OR_RETURN(std::optional<TableManifestFile> held, manifest_if_present(root, table));
  NYVALO_TRY(replay_flush_log(root, table, held, writes));
  NYVALO_TRY(replay_compaction_log(root, table, held, writes));
  if (!held) {
    NYVALO_TRY(check_manifest_kept(root, table));
    return uint64_t{0};
  }
  if (held->index_mode == storage::manifest::IndexMode::segment_only) {
    return load_segment_only_rows(root, table, corpus, *held);
  }
  TableLoad run(root, table, corpus, caches, writes, *held);
  return load_merged_table(run);
}

}  // namespace


Result<uint64_t> load_all(const Path& root, index::CorpusStore& corpus, StorageCaches* caches,
                          LoadProblems* problems) {
  if (!is_present(root)) return uint64_t{0};
  std::vector<std::string> tables;
  {
    std::error_code ec;
    std::filesystem::directory_iterator it(root, ec);
    if (ec) return Err(about(root, base::os_error_text(ec.value())));
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      const auto status = it->symlink_status(ec);
      if (ec) return Err(about(root, base::os_error_text(ec.value())));
      if (status.type() != std::filesystem::file_type::directory) continue;
      std::string name;
      base::utf8::append_valid(name, it->path().filename().native());
      tables.push_back(std::move(name));
    }
    if (ec) return Err(about(root, base::os_error_text(ec.value())));
  }
  uint64_t total = 0;
  for (const std::string& table : tables) {
    if (problems == nullptr) {
      NYVALO_ASSIGN_OR_RETURN(const uint64_t rows, load_table(root, table, corpus, caches));
      total += rows;
      continue;
    }
    // One table's damage is its own: it is recorded and the other tables load.
    bool unwritten = false;
    Result<uint64_t> rows = load_table(root, table, corpus, caches, &unwritten);
    if (unwritten) problems->unwritten.push_back(table);
    if (!rows) {
      corpus.remove_table(table);
      problems->refused.emplace_back(table, std::move(rows).error());
      continue;
    }
    total += *rows;
  }
  return total;
}

Result<uint64_t> load_table(const Path& root, std::string_view table, index::CorpusStore& corpus,
                            StorageCaches* caches, bool* unwritten) {
  LoadWrites writes{table, unwritten != nullptr, false};
  Result<uint64_t> rows = load_table_files(root, table, corpus, caches, writes);
  // The load's row batches, decoded pages and copies are freed by now: their pages go back to the
  // system instead of staying with the process.
  base::return_free_heap();
  if (unwritten != nullptr) *unwritten = writes.unwritten;
  if (!rows) return Err(base::format_text("table {}: {}", table, rows.error()));
  return rows;
}

Result<uint64_t> replay_flush_wal(const Path& root, std::string_view table) {
  NYVALO_ASSIGN_OR_RETURN(std::optional<TableManifestFile> manifest, manifest_if_present(root, table));
  LoadWrites writes{table, false, false};
  return replay_flush_log(root, table, manifest, writes);
}

Result<uint64_t> replay_compaction_wal(const Path& root, std::string_view table) {
  NYVALO_ASSIGN_OR_RETURN(std::optional<TableManifestFile> manifest, manifest_if_present(root, table));
  LoadWrites writes{table, false, false};
  return replay_compaction_log(root, table, manifest, writes);
}

Result<uint64_t> load_table_segment_only(const Path& root, std::string_view table, index::CorpusStore& corpus,
                                         const TableManifestFile& manifest) {
  return load_segment_only_rows(root, table, corpus, manifest);
}

Status restore_bm25_index(const Path& root, std::string_view table, index::CorpusStore& corpus, uint32_t shards,
                          StorageCaches* caches) {
  NYVALO_ASSIGN_OR_RETURN(auto merged, load_merged_segment_bm25_sidecars(root, table));
  LoadWrites writes{table, false, false};
  const index::TableCorpus* held = corpus.table(table);
  TableIndexCoverage loaded;
  loaded.rows = held ? held->doc_count() : 0;
  loaded.shards = std::max<uint32_t>(shards, 1);
  NYVALO_ASSIGN_OR_RETURN(const auto manifest, load_manifest_if_present(root, table));
  if (manifest) {
    loaded.segments = manifest->segments;
    loaded.segment_footers = segment_footers_of(*manifest);
  }
  return restore_indexes(root, table, corpus, shards, caches, loaded_bm25(std::move(merged)), writes, std::nullopt,
                         table_indexes_cover(root, table, loaded));
}

MaybeResult<sparse::Bm25Snapshot> load_merged_segment_bm25_sidecars(const Path& root, std::string_view table) {
  const Path manifest_path = TableManifestFile::path_for_table(root, table);
  if (!is_present(manifest_path)) return std::optional<sparse::Bm25Snapshot>();
  NYVALO_ASSIGN_OR_RETURN(const TableManifestFile manifest, TableManifestFile::load(manifest_path));
  std::vector<std::optional<sparse::Bm25Snapshot>> loaded(manifest.segments.size());
  run_on_ingest_pool(loaded.size(), [&](size_t i) {
    auto snapshot = load_segment_bm25_sidecar(root, table, manifest.segments[i], nullptr);
    if (snapshot && *snapshot) loaded[i] = std::move(**snapshot);
  });
  std::vector<sparse::Bm25Snapshot> snapshots;
  for (auto& snapshot : loaded) {
    if (snapshot) snapshots.push_back(std::move(*snapshot));
  }
  return merge_segment_snapshots(std::move(snapshots));
}

}  // namespace nyvalo::engine::persist
