// Table operations of the engine handle: creating, listing and dropping tables, index rebuilds,
// compaction, deletes, document reads, counts and per-table settings.
#include <algorithm>
#include <unordered_set>
#include <utility>

#include "base/text_format.h"
#include "base/unicode_case.h"
#include "engine/dag_runner.h"
#include "engine/persist/view_store.h"
#include "engine/persist/compaction_driver.h"
#include "engine/index_build/segment_rebuild.h"
#include "engine/index_build/table_indexes.h"
#include "engine/persist/table_settings.h"
#include "engine/persist/tombstones.h"
#include "storage/columnar/reader.h"
#include "storage/compaction_policy.h"
#include "storage/table_paths.h"

namespace nyvalo::engine {

namespace {

// Which in-memory indexes and per-segment files one index type rebuilds.
struct IndexRebuild {
  bool bm25 = false;
  bool hnsw = false;
  bool diskann = false;
};

std::optional<IndexRebuild> rebuild_for_type(std::string_view upper) {
  if (upper == "BM25" || upper == "TEXT" || upper == "SPARSE") return IndexRebuild{true, false, false};
  if (upper == "ANN" || upper == "HNSW" || upper == "DENSE" || upper == "VECTOR") return IndexRebuild{false, true, false};
  if (upper == "DISKANN") return IndexRebuild{false, false, true};
  if (upper == "HYBRID") return IndexRebuild{true, true, true};
  return std::nullopt;
}

}  // namespace

Result<index::TableCorpus*> DagRunner::ensure_table(std::string_view table) {
  NYVALO_TRY(persist::check_table_name(table));
  return &corpus().ensure_table(table);
}

Status DagRunner::drop_table(std::string_view table) {
  NYVALO_TRY(persist::check_table_name(table));
  // A materialized view of that name is all that goes: the table of the same name stays.
  if (db_path && materialized::is_materialized_view(*db_path, table)) return persist::drop_table(*db_path, table);
  const Status dropped = db_path ? persist::drop_table(*db_path, table) : Status{};
  forget_table(table, Forget::kTable);
  return dropped;
}

void DagRunner::forget_table(std::string_view table, Forget what) {
  // A dropped table leaves no cached deletions, bulk mode, id floor, refusal or replay from the
  // open; a table read again keeps them, and the ids its rows used stay taken.
  const uint64_t next = corpus().next_id(table);
  corpus().remove_table(table);
  if (what == Forget::kTable) {
    tables_.drop(table);
  } else {
    corpus().reserve_next_id(table, next);
  }
  search_reads.drop(table);
  if (!db_path) return;
  const persist::Path folder = *db_path / table;
  segment_graphs.forget(folder);
  caches.invalidate_folder(folder);
}

void DagRunner::forget_all_tables() {
  runtime.corpus = index::CorpusStore{};
  tables_.reset_for_reload();
  search_reads.clear();
  segment_graphs.clear();
}

Result<std::vector<std::string>> DagRunner::list_tables() const {
  if (!db_path) return std::vector<std::string>{};
  return persist::list_tables(*db_path);
}

Status DagRunner::create_index(std::string_view table, std::string_view index_type) {
  NYVALO_TRY(prepare_table_write(table));
  const index::TableCorpus* held = corpus().table(table);
  if (held == nullptr || held->doc_count() == 0) {
    return Err(base::format_text("table {} not found or has no documents", table));
  }
  const std::string upper = base::utf8::to_upper_unicode(index_type);
  const std::optional<IndexRebuild> rebuild = rebuild_for_type(upper);
  if (!rebuild) return Err(base::format_text("unsupported index type {}", upper));
  const uint32_t shards = segment_parallelism(table);
  if (rebuild->bm25) corpus().rebuild_bm25(table);
  if (rebuild->hnsw) {
    corpus().rebuild_hnsw(table);
    corpus().rebuild_segment_hnsw(table, shards);
  }
  if (rebuild->diskann) corpus().rebuild_diskann(table);
  if (!db_path) return {};
  NYVALO_TRY(persist::save_table_indexes(*db_path, table, corpus(), shards));
  note_table_files_pending(table, false);
  const bool vectors = rebuild->hnsw || rebuild->diskann;
  return persist::rebuild_segment_sidecars_with_progress(*db_path, table, rebuild->bm25, vectors, true, true);
}

Result<storage::CompactReport> DagRunner::compact_table(std::string_view table, bool full) {
  NYVALO_TRY(persist::check_table_name(table));
  if (!db_path) return Err("COMPACT TABLE requires a local on-disk database");
  const storage::CompactMode mode = full ? storage::CompactMode::Full : storage::CompactMode::Forced;
  return compact_with_policy(table, storage::CompactPolicy::from_env(), mode);
}

Result<storage::CompactReport> DagRunner::compact_with_policy(std::string_view table,
                                                              const storage::CompactPolicy& policy,
                                                              storage::CompactMode mode) {
  NYVALO_TRY(prepare_table_write(table));
  if (!db_path) return Err("COMPACT TABLE requires a local on-disk database");
  NYVALO_ASSIGN_OR_RETURN(storage::CompactReport report,
                          persist::compact_table(*db_path, table, corpus(), mode, policy, &caches));
  // A merge asked for wrote the table-level files again.
  if (report.merges > 0 && mode != storage::CompactMode::Auto) {
    note_table_files_pending(table, false);
  }
  return report;
}

Result<uint64_t> DagRunner::delete_by_ids(std::string_view table, std::span<const uint64_t> ids) {
  NYVALO_TRY(prepare_table_write(table));
  if (ids.empty()) return uint64_t{0};
  if (!db_path) return Err("DELETE requires a local on-disk database");
  const index::TableCorpus* held = corpus().table(table);
  NYVALO_ASSIGN_OR_RETURN(const auto manifest, persist::load_manifest_if_present(*db_path, table));
  if (held == nullptr && !manifest) return Err(base::format_text("unknown table {}", table));

  // Only ids the table holds are deleted: those in memory, then those found in the id column of
  // the segments whose ranges cover the rest.
  std::vector<uint64_t> found;
  std::vector<uint64_t> rest;
  for (const uint64_t id : ids) {
    if (held != nullptr && held->docs.contains(id)) {
      found.push_back(id);
    } else {
      rest.push_back(id);
    }
  }
  if (!rest.empty() && manifest) {
    NYVALO_ASSIGN_OR_RETURN(const std::vector<uint64_t> on_disk, persist::ids_held_by_segments(*db_path, table, *manifest, rest));
    found.insert(found.end(), on_disk.begin(), on_disk.end());
  }
  if (found.empty()) return uint64_t{0};
  NYVALO_ASSIGN_OR_RETURN(const uint64_t added, persist::add_tombstones(*db_path, table, found));
  if (TableState* state = tables_.find(table)) state->deleted_ids.reset();
  return added;
}

Result<const std::set<uint64_t>*> DagRunner::deleted_ids(std::string_view table) {
  TableState& state = tables_.at(table);
  if (!state.deleted_ids) {
    if (!db_path) {
      state.deleted_ids.emplace();
    } else {
      // A damaged file is read again by the next call: it may have been mended or removed.
      Result<std::set<uint64_t>> read = persist::read_tombstones(*db_path, table);
      if (!read) return Err(read.error().prefixed(base::format_text("table {}: ", table)));
      state.deleted_ids = std::move(*read);
    }
  }
  return &*state.deleted_ids;
}

Result<std::shared_ptr<const storage::TableManifestFile>> DagRunner::held_manifest(std::string_view table) const {
  using Held = std::shared_ptr<const storage::TableManifestFile>;
  if (!db_path) return Held();
  const std::shared_ptr<const MaybeResult<storage::TableManifestFile>> read = search_reads.manifests.read_shared(
      folder_lock, *db_path, table, base::file_changes(),
      [&] { return persist::load_manifest_if_present(*db_path, table); });
  if (!*read) return std::unexpected(read->error());
  if (!**read) return Held();
  return Held(read, &***read);
}

Result<bool> DagRunner::reads_segments(std::string_view table) {
  if (!db_path) return false;
  const index::TableCorpus* held = corpus().table(table);
  if (held == nullptr || held->doc_count() == 0) return true;
  NYVALO_ASSIGN_OR_RETURN(const auto manifest, held_manifest(table));
  return manifest && manifest->index_mode == storage::manifest::IndexMode::segment_only;
}

Result<std::vector<index::DocEntry>> DagRunner::fetch_documents(
    std::string_view table, std::span<const uint64_t> ids, const storage::columnar::reader::RowProjection& projection) {
  NYVALO_TRY(persist::check_table_name(table));
  NYVALO_TRY(check_table_loaded(table));
  std::vector<index::DocEntry> docs = corpus().documents_by_ids(table, ids);
  if (db_path && docs.size() < ids.size()) {
    NYVALO_ASSIGN_OR_RETURN(const auto manifest, held_manifest(table));
    if (manifest) {
      NYVALO_TRY(persist::fetch_segment_documents(*db_path, table, *manifest, ids, caches, projection, docs));
    }
  }
  if (!db_path || docs.empty()) return docs;
  NYVALO_ASSIGN_OR_RETURN(const std::set<uint64_t>* deleted, deleted_ids(table));
  if (deleted->empty()) return docs;
  std::erase_if(docs, [&](const index::DocEntry& entry) { return deleted->contains(entry.first); });
  return docs;
}

Result<uint64_t> DagRunner::table_row_count(std::string_view table) {
  NYVALO_TRY(persist::check_table_name(table));
  NYVALO_TRY(check_table_loaded(table));
  const index::TableCorpus* held = corpus().table(table);
  // A table kept in segments only may still hold the rows it had before a bulk ingest: the
  // segments, not memory, hold all of its rows.
  NYVALO_ASSIGN_OR_RETURN(const bool segments, reads_segments(table));
  if (!segments) {
    if (!db_path) return uint64_t{held == nullptr ? 0 : held->doc_count()};
    // Deleted ids the table does not hold (old files may list them) do not count.
    uint64_t live = held->doc_count();
    NYVALO_ASSIGN_OR_RETURN(const std::set<uint64_t>* deleted, deleted_ids(table));
    for (const uint64_t id : *deleted) {
      if (held->docs.contains(id)) --live;
    }
    return live;
  }
  NYVALO_ASSIGN_OR_RETURN(const auto manifest, held_manifest(table));
  if (!manifest) return uint64_t{0};
  NYVALO_ASSIGN_OR_RETURN(const uint64_t rows, persist::segment_row_count(*db_path, table, *manifest, caches));
  // The file as it is now, not the cached set: a merge drops deleted rows and their ids from the
  // file, and the cached set keeps them until the next delete.
  NYVALO_ASSIGN_OR_RETURN(const std::set<uint64_t> deleted, persist::read_tombstones(*db_path, table));
  return rows > deleted.size() ? rows - deleted.size() : 0;
}

Result<std::map<std::string, core::ColumnType>> DagRunner::column_types_for(std::string_view table) const {
  NYVALO_TRY(persist::check_table_name(table));
  std::map<std::string, core::ColumnType> out;
  NYVALO_ASSIGN_OR_RETURN(const auto manifest, held_manifest(table));
  if (!manifest) return out;
  for (const auto& [name, spec] : manifest->column_types) out[name] = spec.base;
  return out;
}

Status DagRunner::set_segment_workers(std::string_view table, uint32_t n) {
  NYVALO_TRY(prepare_table_write(table));
  if (!db_path) return Err("segment_workers requires a local on-disk database");
  return persist::set_table_segment_workers(*db_path, table, n);
}

Result<std::vector<std::string>> DagRunner::table_index_sidecars(std::string_view table) const {
  NYVALO_TRY(persist::check_table_name(table));
  if (!db_path) return std::vector<std::string>{};
  return persist::table_index_sidecars(*db_path, table);
}

}  // namespace nyvalo::engine
