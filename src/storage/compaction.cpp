/*
 * Runs one compaction request on a table, in a fixed order. It loads the manifest, plans merge
 * candidates, and merges each candidate's segment files into one new file through
 * merge_segments_streaming. Each new file is synced before the manifest lists it. The manifest is
 * edited in memory across all candidates and saved once. Member files are deleted only after that
 * save, and the deleted-id file is rewritten last. It is rewritten without the ids whose rows the
 * merges dropped, so those ids stop being tracked only after no listed segment can still hold
 * them.
 */
#include "storage/compaction.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/clock.h"
#include "base/file_io.h"
#include "base/text_format.h"
#include "storage/columnar/typed_schema.h"
#include "storage/compaction_merge.h"
#include "storage/crash_point.h"
#include "storage/segment_identity.h"
#include "storage/table_paths.h"
#include "storage/tombstones.h"

namespace nyvalo::storage::compaction {
namespace {

// Picks a tier from a byte size against three thresholds checked in order. For example, with
// thresholds 10, 100 and 1000, a size of 50 gives tier 1 and a size of 1000 or more gives tier 3.
uint8_t tier_by_policy(uint64_t bytes, const CompactPolicy& policy) {
  if (bytes < policy.tier_bytes[0]) return 0;
  if (bytes < policy.tier_bytes[1]) return 1;
  if (bytes < policy.tier_bytes[2]) return 2;
  return 3;
}

// The ids left once the forgotten ones are taken out, ascending.
std::vector<uint64_t> remaining_ids(std::vector<uint64_t> ids, const std::vector<uint64_t>& forgotten) {
  // std::set_difference needs both ranges sorted. The ids are sorted and deduplicated here, and
  // the caller sorts and deduplicates `forgotten` before passing it.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<uint64_t> out;
  out.reserve(ids.size());
  std::set_difference(ids.begin(), ids.end(), forgotten.begin(), forgotten.end(), std::back_inserter(out));
  return out;
}

}  // namespace

Result<CompactReport> compact_table_segments(const std::filesystem::path& root, std::string_view table,
                                             const CompactPolicy& policy, CompactMode mode) {
  const std::filesystem::path manifest_path = TableManifestFile::path_for_table(root, table);
  // A table without a manifest has nothing to compact, so it gets the all-zero report.
  if (!base::is_present(manifest_path)) return CompactReport{};
  NYVALO_ASSIGN_OR_RETURN(TableManifestFile manifest, TableManifestFile::load(manifest_path));
  const std::filesystem::path segments_dir = TableManifestFile::segments_dir(root, table);

  CompactReport report;
  report.segments_before = manifest.segments.size();
  // Setting segments_after up front makes every early return report an unchanged segment count.
  report.segments_after = report.segments_before;
  if (manifest.segments.size() < 2) return report;
  // Only Auto mode asks the tiered trigger first; every other mode goes straight to planning.
  if (mode == CompactMode::Auto && !should_compact_tiered(manifest, segments_dir, policy)) return report;
  const std::vector<MergeCandidate> candidates = pick_merge_candidates(manifest, segments_dir, policy, mode);
  if (candidates.empty()) return report;

  // One timestamp is taken for the whole request, so every output of this request gets the same
  // created_at.
  const uint64_t now = base::unix_seconds_now();
  const std::filesystem::path tombstone_path = tombstones::path_for_table(root, table);
  // A deleted-id file the manifest does not vouch for stops every merge: merged by it, deleted
  // rows would be kept and live ones dropped for good.
  NYVALO_ASSIGN_OR_RETURN(const std::vector<uint64_t> deleted_ids, tombstones::read_checked(root, table, manifest));
  // The deleted ids are read once and shared by every merge of this request.
  const IdSet deleted(deleted_ids);
  const auto schema = columnar::typed_schema::table_doc_schema(manifest.column_types);

  std::vector<std::filesystem::path> members_to_delete;
  std::vector<uint64_t> forgotten;
  // Holds the first error. The loop stops there, but merges already completed are still saved
  // further down.
  std::optional<base::Failure> failure;
  for (const MergeCandidate& candidate : candidates) {
    // A candidate with fewer than two members has nothing to merge and does not count as a merge.
    if (candidate.segments.size() < 2) continue;
    std::vector<std::filesystem::path> paths;
    std::vector<std::optional<IdBounds>> hints;
    for (const std::string& name : candidate.segments) {
      auto path = segment_file_path(segments_dir, name);
      if (!path) {
        failure = std::move(path).error();
        break;
      }
      if (!base::is_present(*path)) {
        failure = "missing segment file " + name;
        break;
      }
      paths.push_back(std::move(*path));
      // Hints run parallel to paths. A member's manifest bounds are passed along only when its
      // meta lists rows, and the merge uses them only when the file's footer statistics give no id
      // bounds.
      auto meta = std::find_if(manifest.segment_meta.begin(), manifest.segment_meta.end(),
                               [&](const SegmentMeta& m) { return m.file == name; });
      std::optional<IdBounds> hint;
      if (meta != manifest.segment_meta.end() && meta->row_count > 0) hint = IdBounds{meta->min_id, meta->max_id};
      hints.push_back(hint);
    }
    if (failure) break;
    // The output name is chosen against the segments directory and the manifest's list as it
    // stands after the earlier merges of this request.
    auto output_name = next_free_segment_name(segments_dir, manifest.segments);
    if (!output_name) {
      failure = std::move(output_name).error();
      break;
    }
    NYVALO_ASSIGN_OR_RETURN(const std::filesystem::path output, segment_file_path(segments_dir, *output_name));

    auto merged = merge_segments_streaming(paths, output, schema, deleted, policy.batch_size, manifest.compression,
                                           MergeLimits{kMergeFanIn, hints});
    if (!merged) {
      failure = std::move(merged).error();
      break;
    }
    // Only an output that kept rows is synced; an empty output is unlinked further down instead of
    // being listed.
    if (merged->rows > 0) {
      if (Status synced = sync_written_file(output); !synced) {
        failure = std::move(synced).error();
        break;
      }
    }
    // At this point the output is durable and the manifest is untouched, so a crash here leaves
    // only an unlisted file.
    crash_point("compaction.output");

    struct stat st;
    // A failed stat gives size 0, which tier_by_policy maps to tier 0; the candidate's target tier
    // still applies through the max below.
    const uint64_t byte_size = ::stat(output.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    std::optional<SegmentIdentity> identity;
    if (merged->rows > 0) {
      Result<SegmentIdentity> read = read_segment_identity(output);
      if (!read) {
        failure = base::format_text("{}: {}", output.string(), read.error());
        break;
      }
      identity = *read;
    }
    // The tier never drops below the candidate's target. For example, a target of tier 1 with a
    // size at or above tier_bytes[2] gives tier 3.
    const uint8_t tier = std::max(candidate.to_tier, tier_by_policy(byte_size, policy));
    const uint32_t generation = manifest.next_generation();
    // Members leave the manifest in memory only here. Their files are queued and deleted only
    // after the manifest save.
    for (size_t i = 0; i < candidate.segments.size(); ++i) {
      manifest.remove_segment(candidate.segments[i]);
      members_to_delete.push_back(paths[i]);
      report.removed.push_back(candidate.segments[i]);
    }
    if (merged->rows > 0) {
      SegmentMeta meta;
      meta.file = *output_name;
      meta.min_id = merged->min_id;
      meta.max_id = merged->max_id;
      meta.tier = tier;
      meta.generation = generation;
      meta.created_at = now;
      meta.byte_size = byte_size;
      meta.row_count = merged->rows;
      record_segment_identity(meta, *identity);
      manifest.push_segment_meta(std::move(meta));
      report.added.push_back(*output_name);
      report.added_tiers.emplace_back(*output_name, tier);
    } else {
      ::unlink(output.c_str());  // every row was deleted: nothing to list
    }
    // Dropped ids are gathered across all merges and forgotten once the manifest is saved.
    forgotten.insert(forgotten.end(), merged->dropped_ids.begin(), merged->dropped_ids.end());
    ++report.merges;
  }
  // When no merge completed, the manifest is left as loaded and the error returns as is.
  if (failure && report.merges == 0) return Err(std::move(*failure));

  // The manifest names the outputs (already durable) and no longer the members; only once it is
  // durable are the member files deleted.
  crash_point("compaction.save");
  NYVALO_TRY(manifest.save(manifest_path));
  crash_point("compaction.saved");
  for (const std::filesystem::path& member : members_to_delete) {
    // Only the first removal error is kept, and the remaining members are still removed.
    if (auto removed = base::remove_file_if_present(member); !removed && !failure) failure = removed.error();
    crash_point("compaction.member_removed");
  }
  // The manifest is already saved by now, so an error here leaves the merges recorded but the
  // deleted-id file unchanged.
  if (failure) return Err(std::move(*failure));

  // Two members, or two merges, can drop the same id, so the list is deduplicated.
  std::sort(forgotten.begin(), forgotten.end());
  forgotten.erase(std::unique(forgotten.begin(), forgotten.end()), forgotten.end());
  // The deleted-id file is rewritten only when some id was dropped. It keeps the ids no merge
  // dropped, together with the manifest's deleted_ids_checksum.
  if (!forgotten.empty()) {
    (void)tombstones::write(tombstone_path, remaining_ids(deleted_ids, forgotten), manifest.deleted_ids_checksum);
  }
  report.forgotten_ids = std::move(forgotten);
  report.segments_after = manifest.segments.size();
  return report;
}

}  // namespace nyvalo::storage::compaction
