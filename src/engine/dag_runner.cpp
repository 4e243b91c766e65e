// The engine handle: construction, opening, reloading, the automatic resume of index builds and
// the per-table settings a search reads before it runs.
#include "engine/dag_runner.h"

#include <algorithm>
#include <exception>
#include <new>
#include <system_error>
#include <utility>

#include "base/diagnostic.h"
#include "base/file_io.h"
#include "base/os_error.h"
#include "base/text_format.h"
#include "engine/persist/build_recovery.h"
#include "engine/index_build/build_status.h"
#include "engine/index_build/build_settings.h"
#include "engine/persist/load.h"
#include "engine/index_build/table_indexes.h"
#include "engine/persist/table_settings.h"
#include "storage/cache_config.h"
#include "storage/crash_point.h"
#include "storage/manifest.h"

namespace nyvalo::engine {

DagRunner::DagRunner()
    : segments(storage::SegmentManager::create()),
      caches(storage::cache::StorageCaches::default_from_env()),
      cluster(distributed::ClusterClient::from_env()) {}

// A close that cannot write the pending files (a full disk, an exhausted memory limit) leaves them
// to the next open, which rebuilds them from the segments: the rows are on disk, and the logs left
// unreplayed are replayed there. Nothing of it may end the process.
DagRunner::~DagRunner() {
  Status written;
  try {
    written = checkpoint_table_files();
  } catch (const std::bad_alloc&) {
    written = Err(ErrorKind::kOutOfMemory, "out of memory");
  } catch (const std::exception& e) {
    written = Err(e.what());
  } catch (...) {
    written = Err("unknown failure");
  }
  if (!written) {
    try {
      base::write_diagnostic_line(
          "nyvalo: index files not written at close (the next open rebuilds them): " + written.error().message);
    } catch (...) {
      // Not even the line could be made.
    }
  }
}

Status DagRunner::checkpoint_table_files() {
  if (!db_path) {
    tables_.clear_pending_files();
    return {};
  }
  Status first;
  for (const std::string& table : tables_.tables_with_pending_files()) {
    // A table dropped or no longer held since its flush has nothing to write.
    const index::TableCorpus* held = corpus().table(table);
    const bool listed = persist::is_present(storage::TableManifestFile::path_for_table(*db_path, table));
    Status written;
    storage::crash_point("checkpoint.table_files");
    if (held != nullptr && listed) {
      // An allocation that fails part way leaves the table pending, as a crash would: the next
      // open finds its files stale and rebuilds them from the segments.
      try {
        written = persist::save_table_indexes(*db_path, table, corpus(), segment_parallelism(table));
      } catch (const std::bad_alloc&) {
        written = Err(ErrorKind::kOutOfMemory, "out of memory");
      }
    }
    if (written) {
      note_table_files_pending(table, false);
    } else if (first) {
      first = Err(base::format_text("table {}: {}", table, written.error()));
    }
  }
  return first;
}

void DagRunner::note_table_files_pending(std::string_view table, bool pending) {
  if (pending) {
    tables_.at(table).files_pending = true;
  } else if (TableState* state = tables_.find(table)) {
    state->files_pending = false;
  }
}

std::unique_ptr<DagRunner> DagRunner::create() { return std::make_unique<DagRunner>(); }

Result<std::unique_ptr<DagRunner>> DagRunner::open_with_reload(const persist::Path& path, bool reload) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return Err(base::os_error_text(ec.value()));
  // create_directories answers success for an existing non-directory on some library versions.
  if (!std::filesystem::is_directory(path, ec)) {
    return Err(base::os_error_text(ec ? ec.value() : static_cast<int>(std::errc::not_a_directory)));
  }
  std::unique_ptr<DagRunner> engine = create();
  NYVALO_ASSIGN_OR_RETURN(engine->folder_lock, base::lock_folder(path, persist::kLockFileName));
  engine->caches.held_files = engine->folder_lock.has_value();
  engine->db_path = path;
  if (reload) NYVALO_TRY(engine->reload_from_disk());
  persist::settle_index_builds(path, engine->corpus(), &engine->caches);
  NYVALO_TRY(engine->maybe_auto_resume_indexes());
  return engine;
}

Result<uint64_t> DagRunner::reload_from_disk() {
  if (!db_path) return uint64_t{0};
  // Files a flush left pending are written from the rows about to go (else the load rebuilds them).
  (void)checkpoint_table_files();
  // Tables may have gained segments on disk: floors and deletions are read again on next use.
  forget_all_tables();
  persist::LoadProblems problems;
  NYVALO_ASSIGN_OR_RETURN(const uint64_t rows,
                          persist::load_all(*db_path, runtime.corpus, &caches, &problems));
  for (auto& [table, reason] : problems.refused) {
    base::write_diagnostic_line("nyvalo: " + reason.message);
    tables_.at(table).load_failure = std::move(reason);
  }
  for (const std::string& table : problems.unwritten) tables_.at(table).replay_left = true;
  return rows;
}

Status DagRunner::maybe_auto_resume_indexes() {
  if (!storage::cache::env_flag_on("NYVALO_AUTO_RESUME_INDEX") || !db_path) return {};
  NYVALO_ASSIGN_OR_RETURN(const std::vector<std::string> tables, persist::list_tables(*db_path));
  for (const std::string& table : tables) {
    const auto status = index_build_status::read_index_build_status(*db_path, table);
    if (!status || status->state != index_build_status::IndexBuildState::kBuilding) continue;
    (void)resume_index_build(table, false);
  }
  return {};
}

std::pair<uint64_t, uint64_t> DagRunner::cache_stats() const { return caches.combined_stats(); }

std::optional<size_t> DagRunner::vector_dim(std::string_view table) const { return corpus().vector_dim(table); }

uint32_t DagRunner::segment_parallelism(std::string_view table) const {
  (void)table;
  if (db_path) return persist::kTableShardCount;
  return std::max<uint32_t>(static_cast<uint32_t>(segments.segment_ids.size()), 1);
}

uint32_t DagRunner::segment_worker_count(std::string_view table) const {
  if (!db_path || !persist::check_table_name(table)) return persist::default_segment_workers();
  const Result<uint32_t> workers = persist::table_segment_workers(*db_path, table, &caches);
  if (!workers) return persist::default_segment_workers();
  return std::max<uint32_t>(*workers, 1);
}

Status DagRunner::check_table_loaded(std::string_view table) const {
  if (const TableState* state = tables_.find(table); state && state->load_failure) return Err(*state->load_failure);
  return {};
}

Status DagRunner::prepare_table_write(std::string_view table) {
  NYVALO_TRY(persist::check_table_name(table));
  NYVALO_TRY(check_table_loaded(table));
  if (!db_path) return {};
  NYVALO_TRY(persist::check_manifest_kept(*db_path, table));
  if (TableState* state = tables_.find(table); state && state->replay_left) {
    NYVALO_TRY(persist::replay_flush_wal(*db_path, table));
    NYVALO_TRY(persist::replay_compaction_wal(*db_path, table));
    state->replay_left = false;
  }
  // A write waits, as the reads do, for a deleted-id file they can take: rows added beside a
  // refused file would be merged by deletions no one vouches for.
  if (persist::is_present(persist::tombstones_path(*db_path, table))) {
    if (Result<const std::set<uint64_t>*> deleted = deleted_ids(table); !deleted) {
      return Err(std::move(deleted).error());
    }
  }
  return {};
}

namespace {

// The table's build_status.json (none when absent or not parsed), as read at the present
// file-change count (reused as SearchReadCaches keeps it; write_index_build_status moves the
// count). A file that cannot be read counts as none and is read again next time.
std::optional<index_build_status::IndexBuildStatus> build_status(const DagRunner& runner, std::string_view table) {
  const persist::Path& root = *runner.db_path;
  MaybeResult<index_build_status::IndexBuildStatus> status = runner.search_reads.build_statuses.read_through(
      runner.folder_lock, root, table, base::file_changes(),
      [&] { return index_build_status::load_index_build_status(root, table); });
  if (!status) return std::nullopt;
  return *std::move(status);
}

}  // namespace

Status DagRunner::ensure_table_queryable(std::string_view table) const {
  NYVALO_TRY(persist::check_table_name(table));
  return check_table_queryable(table);
}

Status DagRunner::check_table_queryable(std::string_view table) const {
  NYVALO_TRY(check_table_loaded(table));
  if (bulk_ingest_active(table)) return Err(base::format_text("bulk ingest in progress for table {}", table));
  if (db_path) {
    // Only a table kept in segments waits for its build: a merged table's rows are searched in
    // memory, whatever its per-segment files are.
    const auto status = build_status(*this, table);
    if (status && status->state == index_build_status::IndexBuildState::kBuilding) {
      const auto mode = persist::table_index_mode(*db_path, table, &caches);
      if (!mode || *mode == storage::manifest::IndexMode::segment_only) {
        return Err(base::format_text(
            "index build in progress for table {}; resume_index_build(\"{}\") completes it", table, table));
      }
    }
  }
  return {};
}

}  // namespace nyvalo::engine
