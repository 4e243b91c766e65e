/*
 * Settles each table's index build when the tables are opened. It reads the build status, counts
 * the segments that have index files and picks a step by index mode: merged tables get their
 * segment sidecars rebuilt, while other tables either have their bulk indexes finalized or get a
 * building status recorded. settle_index_builds runs this for every listed table and reports
 * failures as diagnostic lines instead of returning them.
 */
#include "engine/persist/build_recovery.h"


#include "base/clock.h"
#include "base/diagnostic.h"
#include "base/text_format.h"
#include "engine/index_build/build_settings.h"
#include "engine/index_build/build_status.h"
#include "engine/persist/bulk_finalize.h"
#include "engine/persist/reads.h"
#include "engine/index_build/segment_rebuild.h"
#include "engine/persist/table_settings.h"

namespace nyvalo::engine::persist {

namespace ibs = index_build_status;

Status settle_index_build(const Path& root, std::string_view table, index::CorpusStore& corpus, uint32_t workers,
                          storage::cache::StorageCaches* caches) {
  NYVALO_TRY(check_table_name(table));
  const std::optional<ibs::IndexBuildStatus> status = ibs::read_index_build_status(root, table);
  const bool building = status && status->state == ibs::IndexBuildState::kBuilding;
  // A build counts as interrupted only when it is building and a phase was recorded.
  const bool interrupted = building && status->phase.has_value();
  NYVALO_ASSIGN_OR_RETURN(const ibs::SegmentFileCount files, ibs::count_segments_with_index_files(root, table));
  NYVALO_ASSIGN_OR_RETURN(const storage::manifest::IndexMode mode, table_index_mode(root, table, caches));

  if (mode == storage::manifest::IndexMode::merged) {
    // For a merged table, nothing is done when no build is under way and every segment already has
    // its files.
    if (!building && files.complete()) return {};
    SegmentRebuildOptions options;
    options.vectors = true;  // written only where a segment has vectors and lacks its files
    options.progress = false;
    NYVALO_TRY(rebuild_segment_sidecars(root, table, options));
    // The status is marked ready only if it said building; otherwise it is left as it was.
    return building ? ibs::mark_index_ready(root, table) : Status{};
  }

  const bool ready = status && status->state == ibs::IndexBuildState::kReady;
  // An interrupted build, or one marked ready while some segment lacks its files, is finished here
  // by finalizing.
  if (interrupted || (ready && !files.complete())) {
    return finalize_bulk_table_indexes(root, table, corpus, workers, caches, false);
  }
  // When files are missing and no build is recorded, only a building status without a phase is
  // written, stamped with the current time.
  if (!files.complete() && !building) {
    return ibs::write_index_build_status(
        root, table,
        {ibs::IndexBuildState::kBuilding, std::nullopt, files.with_files, files.total, std::nullopt,
         base::unix_seconds_now()});
  }
  return {};
}

void settle_index_builds(const Path& root, index::CorpusStore& corpus, storage::cache::StorageCaches* caches) {
  const Result<std::vector<std::string>> tables = list_tables(root);
  if (!tables) {
    base::write_diagnostic_line(base::format_text("nyvalo: cannot list the tables of {}: {}", root.string(), tables.error()));
    return;
  }
  for (const std::string& table : *tables) {
    const uint32_t workers = kTableShardCount;
    // A table that fails is reported and the loop goes on to the next table.
    if (Status settled = settle_index_build(root, table, corpus, workers, caches); !settled) {
      base::write_diagnostic_line(
          base::format_text("nyvalo: index build of table {} not completed at open: {}", table, settled.error()));
    }
  }
}

}  // namespace nyvalo::engine::persist
