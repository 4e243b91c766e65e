#include "storage/compaction_policy.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <system_error>
#include <vector>

#include "base/env_number.h"
#include "base/os_error.h"
#include "base/text_format.h"
#include "storage/table_paths.h"

namespace nyvalo::storage {

CompactPolicy CompactPolicy::from_env() {
  CompactPolicy policy;
  // A table's own merges join groups of 16 like-sized segments (a row is rewritten about half as
  // often as with groups of 4, each merge writing its rows once more), and the count that forces
  // a merge leaves room for the groups of each tier. Tier 0, the segments adds write, merges in
  // groups of 8: the rewrite starts at the eighth add and then comes at an even pace, one merge
  // of 8 adds' rows every 8 adds, each holding up its add half as long as a group of 16 would.
  // Tier 1 merges in groups of 32, so a row's next rewrite comes after 256 adds' rows, as with two
  // tiers of 16.
  policy.tier_threshold = kTableTierThreshold;
  policy.low_tier_thresholds[0] = kTableLowTierThresholds[0];
  policy.low_tier_thresholds[1] = kTableLowTierThresholds[1];
  policy.max_segments = kTableMaxSegments;
  auto read = [](const char* name, uint64_t& field) {
    if (auto value = base::env_u64(name)) field = *value;
  };
  read("NYVALO_COMPACT_MAX_SEGMENTS", policy.max_segments);
  read("NYVALO_COMPACT_MIN_MERGE", policy.min_merge);
  read("NYVALO_COMPACT_SMALL_BYTES", policy.small_bytes);
  read("NYVALO_COMPACT_TIER0_BYTES", policy.tier_bytes[0]);
  read("NYVALO_COMPACT_TIER1_BYTES", policy.tier_bytes[1]);
  read("NYVALO_COMPACT_TIER2_BYTES", policy.tier_bytes[2]);
  if (auto threshold = base::env_u64("NYVALO_COMPACT_TIER_THRESHOLD")) policy.set_every_tier_threshold(*threshold);
  read("NYVALO_COMPACT_BATCH_SIZE", policy.batch_size);
  return policy;
}

namespace compaction {
namespace {

// Entries in order of creation time, manifest order among equal times.
std::vector<const SegmentMeta*> by_age(std::vector<const SegmentMeta*> entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const SegmentMeta* a, const SegmentMeta* b) { return a->created_at < b->created_at; });
  return entries;
}

// Entries by byte size, smallest first, keeping the given order among equal sizes.
std::vector<const SegmentMeta*> smallest_first(std::vector<const SegmentMeta*> entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const SegmentMeta* a, const SegmentMeta* b) { return a->byte_size < b->byte_size; });
  return entries;
}

// Size class of a top-tier entry: 0 below tier 2's bound (a segment the tier count lifted), then
// 1, 2, ... per factor of tier_threshold (at least 2) above it, so the merge of one class's group
// lands a class up.
uint32_t top_size_class(const SegmentMeta& meta, const CompactPolicy& policy) {
  const uint64_t factor = std::max<uint64_t>(policy.tier_threshold, 2);
  uint64_t bound = std::max<uint64_t>(policy.tier_bytes[2], 1);
  if (meta.byte_size < bound) return 0;
  uint32_t size_class = 1;
  while (bound <= std::numeric_limits<uint64_t>::max() / factor && meta.byte_size >= bound * factor) {
    bound *= factor;
    ++size_class;
  }
  return size_class;
}

// Whether at least half of the entry's rows are deleted.
bool half_deleted(const SegmentMeta& meta) {
  return meta.row_count > 0 && meta.deleted_count >= meta.row_count - meta.row_count / 2;
}

MergeCandidate candidate_of(std::span<const SegmentMeta* const> group, uint8_t from_tier, uint8_t to_tier,
                            double score) {
  MergeCandidate candidate;
  candidate.segments.reserve(group.size());
  for (const SegmentMeta* meta : group) candidate.segments.push_back(meta->file);
  candidate.from_tier = from_tier;
  candidate.to_tier = to_tier;
  candidate.score = score;
  return candidate;
}

std::vector<MergeCandidate> plan_by_size(const TableManifestFile& manifest, const std::filesystem::path& dir,
                                         const CompactPolicy& policy, CompactMode mode) {
  std::vector<MergeCandidate> candidates;
  std::vector<std::string> run;
  auto close_run = [&] {
    if (run.size() >= policy.min_merge) {
      candidates.push_back(MergeCandidate{std::move(run), 0, 1, 1.0});
    }
    run.clear();
  };
  for (const std::string& name : manifest.segments) {
    if (segment_size(dir, name) < policy.small_bytes) {
      run.push_back(name);
    } else {
      close_run();
    }
  }
  close_run();
  if (mode != CompactMode::Auto || !candidates.empty() || manifest.segments.size() < policy.max_segments) {
    return candidates;
  }
  const size_t group = static_cast<size_t>(std::max<uint64_t>(policy.min_merge, 2));
  for (size_t begin = 0; begin < manifest.segments.size(); begin += group) {
    const size_t end = std::min(manifest.segments.size(), begin + group);
    if (end - begin == 1) break;
    candidates.push_back(MergeCandidate{
        std::vector<std::string>(manifest.segments.begin() + static_cast<ptrdiff_t>(begin),
                                 manifest.segments.begin() + static_cast<ptrdiff_t>(end)),
        0, 1, 0.5});
  }
  return candidates;
}

// The oldest segment of which at least half the rows are deleted, merged with the smallest other
// segments (min_merge - 1 of them, at least one): deleted rows do not stay on in a large segment
// whose size class never fills. Its rewrite is paid for by the deletions: the segment's kept rows
// are at most its deleted ones. It keeps its tier.
std::optional<MergeCandidate> purge_candidate(const TableManifestFile& manifest, const CompactPolicy& policy) {
  std::vector<const SegmentMeta*> entries;
  for (const SegmentMeta& meta : manifest.segment_meta) entries.push_back(&meta);
  entries = by_age(std::move(entries));
  const auto purged = std::find_if(entries.begin(), entries.end(), [](const SegmentMeta* m) { return half_deleted(*m); });
  if (purged == entries.end()) return std::nullopt;
  std::vector<const SegmentMeta*> group{*purged};
  entries.erase(purged);
  entries = smallest_first(std::move(entries));
  const size_t others = static_cast<size_t>(std::max<uint64_t>(policy.min_merge, 2) - 1);
  for (size_t i = 0; i < entries.size() && i < others; ++i) group.push_back(entries[i]);
  if (group.size() < 2) return std::nullopt;
  uint8_t from = 0;
  for (const SegmentMeta* meta : group) from = std::max(from, std::min<uint8_t>(meta->tier, 3));
  return candidate_of(group, from, from, 0.2);
}

std::vector<MergeCandidate> plan_by_tier(const TableManifestFile& manifest, const CompactPolicy& policy,
                                         CompactMode mode) {
  std::vector<MergeCandidate> candidates;
  for (uint8_t tier = 0; tier <= 3; ++tier) {
    const size_t k = policy.threshold_of(tier);
    if (k == 0) continue;
    std::vector<const SegmentMeta*> entries;
    for (const SegmentMeta& meta : manifest.segment_meta) {
      if (meta.tier == tier) entries.push_back(&meta);
    }
    entries = by_age(std::move(entries));
    // Tiers 0 to 2 are one class each; the top tier is cut into size classes.
    std::map<uint32_t, std::vector<const SegmentMeta*>> classes;
    for (const SegmentMeta* meta : entries) classes[tier == 3 ? top_size_class(*meta, policy) : 0].push_back(meta);
    for (const auto& [size_class, members] : classes) {
      for (size_t begin = 0; members.size() - begin >= k; begin += k) {
        std::span<const SegmentMeta* const> group(members.data() + begin, k);
        candidates.push_back(candidate_of(group, tier, static_cast<uint8_t>(std::min(tier + 1, 3)),
                                          tiered_group_score(group, tier, policy)));
      }
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const MergeCandidate& a, const MergeCandidate& b) { return a.score > b.score; });
  if (mode == CompactMode::Auto && candidates.empty() && manifest.segment_meta.size() >= policy.max_segments) {
    std::vector<const SegmentMeta*> entries;
    for (const SegmentMeta& meta : manifest.segment_meta) entries.push_back(&meta);
    entries = smallest_first(by_age(std::move(entries)));
    const size_t take = std::min<size_t>(entries.size(), static_cast<size_t>(std::max<uint64_t>(policy.min_merge, 2)));
    if (take >= 2) {
      std::span<const SegmentMeta* const> group(entries.data(), take);
      uint8_t from = 0;
      for (const SegmentMeta* meta : group) from = std::max(from, meta->tier);
      candidates.push_back(candidate_of(group, from, static_cast<uint8_t>(std::min(from + 1, 3)), 0.1));
    }
  }
  if (mode == CompactMode::Auto && candidates.empty()) {
    if (auto purge = purge_candidate(manifest, policy)) candidates.push_back(std::move(*purge));
  }
  return candidates;
}

}  // namespace

uint64_t segment_size(const std::filesystem::path& segments_dir, std::string_view name) {
  auto path = segment_file_path(segments_dir, name);
  if (!path) return 0;
  struct stat st;
  if (::stat(path->c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

bool should_compact_tiered(const TableManifestFile& manifest, const std::filesystem::path& segments_dir,
                           const CompactPolicy& policy) {
  if (!manifest.segment_meta.empty()) {
    if (manifest.segment_meta.size() == 1) return false;
    // Tiers 0 to 2 count whole, the top tier by size class, as the planner groups them.
    std::map<uint32_t, uint64_t> counts;
    for (const SegmentMeta& meta : manifest.segment_meta) {
      if (meta.tier > 3) continue;
      const uint32_t group = meta.tier == 3 ? 3 + top_size_class(meta, policy) : meta.tier;
      if (++counts[group] >= policy.threshold_of(std::min<uint8_t>(meta.tier, 3))) return true;
    }
    if (policy.tier_threshold == 0) return true;
    if (std::any_of(manifest.segment_meta.begin(), manifest.segment_meta.end(), half_deleted)) return true;
    return manifest.segment_meta.size() >= policy.max_segments;
  }
  if (manifest.segments.size() <= 1) return false;
  if (manifest.segments.size() >= policy.max_segments) return true;
  uint64_t small = 0;
  for (const std::string& name : manifest.segments) {
    if (segment_size(segments_dir, name) < policy.small_bytes) ++small;
  }
  return small >= policy.min_merge;
}

std::vector<MergeCandidate> pick_merge_candidates(const TableManifestFile& manifest,
                                                  const std::filesystem::path& segments_dir,
                                                  const CompactPolicy& policy, CompactMode mode) {
  if (manifest.segments.size() < 2) return {};
  if (mode == CompactMode::Full) {
    return {MergeCandidate{manifest.segments, 0, 3, std::numeric_limits<double>::max()}};
  }
  if (manifest.segment_meta.empty()) return plan_by_size(manifest, segments_dir, policy, mode);
  return plan_by_tier(manifest, policy, mode);
}

double tiered_group_score(std::span<const SegmentMeta* const> group, uint8_t tier, const CompactPolicy& policy) {
  const double k = static_cast<double>(group.size());
  double deleted = 0;
  double fill = 0;
  for (const SegmentMeta* meta : group) {
    if (meta->row_count != 0) {
      deleted += static_cast<double>(meta->deleted_count) / static_cast<double>(meta->row_count);
    }
    const uint8_t t = std::min<uint8_t>(meta->tier, 3);
    const double upper = static_cast<double>(std::min<uint64_t>(policy.tier_bytes[t], 536870912));
    const double low = t == 0 ? 0.0 : static_cast<double>(policy.tier_bytes[t - 1]);
    fill += ((upper + low) * 0.5) / std::max(static_cast<double>(meta->byte_size), 1.0);
  }
  const double tier_part = static_cast<double>(4 - std::min<int>(tier, 3));
  return tier_part + (deleted / k + fill / k);
}

Result<std::string> next_segment_name(std::span<const std::string> names) {
  std::optional<uint32_t> largest;
  for (const std::string& name : names) {
    const auto number = segment_file_number(name);
    if (number && (!largest || *number > *largest)) largest = *number;
  }
  if (!largest) return segment_file_name(1);
  if (*largest == UINT32_MAX) {
    return Err(base::format_text("no segment number after {}: compaction cannot name its output",
                                 segment_file_name(*largest)));
  }
  return segment_file_name(*largest + 1);
}

Result<std::string> next_free_segment_name(const std::filesystem::path& segments_dir,
                                           std::span<const std::string> names) {
  std::vector<std::string> all(names.begin(), names.end());
  std::error_code ec;
  std::filesystem::directory_iterator it(segments_dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Err(base::format_text("{}: {}", segments_dir.string(), base::os_error_text(ec.value())));
  }
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    all.push_back(it->path().filename().string());
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Err(base::format_text("{}: {}", segments_dir.string(), base::os_error_text(ec.value())));
  }
  return next_segment_name(all);
}

}  // namespace compaction

}  // namespace nyvalo::storage
