#include "engine/persist/compaction_hook.h"

#include "engine/persist/compaction_driver.h"
#include "storage/compaction_policy.h"
#include "storage/manifest.h"

namespace nyvalo::engine::persist {

Result<std::optional<storage::CompactReport>> maybe_compact_after_flush(const Path& root, std::string_view table,
                                                                        index::CorpusStore& corpus,
                                                                        storage::cache::StorageCaches* caches) {
  const storage::CompactPolicy policy = storage::CompactPolicy::from_env();
  const Path manifest_path = storage::TableManifestFile::path_for_table(root, table);
  if (!is_present(manifest_path)) return std::optional<storage::CompactReport>();
  NYVALO_ASSIGN_OR_RETURN(const storage::TableManifestFile manifest, storage::TableManifestFile::load(manifest_path));
  if (!storage::compaction::should_compact_tiered(manifest, storage::TableManifestFile::segments_dir(root, table),
                                                  policy)) {
    return std::optional<storage::CompactReport>();
  }
  NYVALO_ASSIGN_OR_RETURN(storage::CompactReport report,
                          compact_table(root, table, corpus, storage::CompactMode::Auto, policy, caches));
  if (report.merges == 0) return std::optional<storage::CompactReport>();
  return std::optional<storage::CompactReport>(std::move(report));
}

}  // namespace nyvalo::engine::persist
