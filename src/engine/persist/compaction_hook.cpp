/*
 * Decides, after a flush, whether a table should be compacted, and runs the compaction through one
 * of two driver entry points. Both overloads share compact_when_due. It reads the policy from the
 * environment, loads the manifest and tests the tiered trigger against the segments folder; only
 * then does it invoke the supplied callable. The overloads differ only in whether the corpus is
 * reached directly or through a CorpusAside.
 */
#include "engine/persist/compaction_hook.h"

#include "storage/compaction_policy.h"
#include "storage/manifest.h"

namespace nyvalo::engine::persist {

namespace {

// Runs `compact` (given the policy) when the table's manifest is present and the tiered trigger
// holds; answers its report when it merged something.
template <class Compact>
Result<std::optional<storage::CompactReport>> compact_when_due(const Path& root, std::string_view table,
                                                               Compact&& compact) {
  // The policy is read on every call, so a changed environment takes effect at the next flush.
  const storage::CompactPolicy policy = storage::CompactPolicy::from_env();
  const Path manifest_path = storage::TableManifestFile::path_for_table(root, table);
  // No manifest means no segments yet, which yields an empty result rather than an error.
  if (!is_present(manifest_path)) return std::optional<storage::CompactReport>();
  NYVALO_ASSIGN_OR_RETURN(const storage::TableManifestFile manifest, storage::TableManifestFile::load(manifest_path));
  if (!storage::compaction::should_compact_tiered(manifest, storage::TableManifestFile::segments_dir(root, table),
                                                  policy)) {
    return std::optional<storage::CompactReport>();
  }
  NYVALO_ASSIGN_OR_RETURN(storage::CompactReport report, compact(policy));
  // A compaction that ran but merged nothing is reported the same way as one that never ran.
  if (report.merges == 0) return std::optional<storage::CompactReport>();
  return std::optional<storage::CompactReport>(std::move(report));
}

}  // namespace

Result<std::optional<storage::CompactReport>> maybe_compact_after_flush(const Path& root, std::string_view table,
                                                                        index::CorpusStore& corpus,
                                                                        storage::cache::StorageCaches* caches) {
  return compact_when_due(root, table, [&](const storage::CompactPolicy& policy) {
    return compact_table(root, table, corpus, storage::CompactMode::Auto, policy, caches);
  });
}

Result<std::optional<storage::CompactReport>> maybe_compact_after_flush(const Path& root, std::string_view table,
                                                                        CorpusAside& aside,
                                                                        storage::cache::StorageCaches* caches) {
  return compact_when_due(root, table, [&](const storage::CompactPolicy& policy) {
    return compact_table_aside(root, table, aside, policy, caches);
  });
}

}  // namespace nyvalo::engine::persist
