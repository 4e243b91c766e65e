// Compaction planning: the thresholds read from the NYVALO_COMPACT_* variables, the kind of a
// request, the tiered trigger, the planner that groups a manifest's segments into merges, and the
// name of the segment file a compaction writes next.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "storage/manifest.h"

namespace nyvalo::storage {

// The tier threshold and the segment count of the policy a table runs with (from_env) when the
// variables do not set them; a value built directly keeps the smaller defaults below.
inline constexpr uint64_t kTableTierThreshold = 16;
inline constexpr uint64_t kTableMaxSegments = 64;
// Group sizes of tiers 0 and 1 in a table's policy when NYVALO_COMPACT_TIER_THRESHOLD does not
// set them: together 8 * 32 segments, as two tiers of 16 would take.
inline constexpr uint64_t kTableLowTierThresholds[2] = {8, 32};

// Compaction thresholds; a plain value that callers copy and adjust.
struct CompactPolicy {
  // Segment count at which compaction is due anyway. Tiered merging alone keeps up to
  // threshold_of(t) - 1 segments in each tier t of 0 to 2 plus the top tier's size classes, so a
  // bound below that fires on most flushes and rewrites whole tables; 16 leaves it for tables
  // whose top tier holds many size classes.
  uint64_t max_segments = 16;
  uint64_t min_merge = 3;         // least run of small files the size rules merge; fallback group size
  uint64_t small_bytes = 4194304;  // size rules: a smaller file is small
  // Exclusive upper size bound of tiers 0 to 3; the last is fixed.
  uint64_t tier_bytes[4] = {4194304, 16777216, 67108864, UINT64_MAX};
  uint64_t tier_threshold = 4;  // segments of one tier that trigger a merge, and the size of a group
  // Trigger count and group size of tiers 0 and 1 where set; tier_threshold otherwise.
  std::optional<uint64_t> low_tier_thresholds[2];
  uint64_t batch_size = 65536;  // rows per batch read from a member (0 reads as 1)

  // kTableTierThreshold, kTableLowTierThresholds and kTableMaxSegments, then every field replaced by NYVALO_COMPACT_MAX_SEGMENTS, _MIN_MERGE,
  // _SMALL_BYTES, _TIER0_BYTES, _TIER1_BYTES, _TIER2_BYTES, _TIER_THRESHOLD and _BATCH_SIZE when they hold a number
  // (_TIER_THRESHOLD sets every tier's, tier 0's included).
  static CompactPolicy from_env();

  // The trigger count and group size of a tier (0 to 3).
  uint64_t threshold_of(uint8_t tier) const {
    return tier < 2 && low_tier_thresholds[tier] ? *low_tier_thresholds[tier] : tier_threshold;
  }

  // One trigger count and group size for every tier.
  void set_every_tier_threshold(uint64_t threshold) {
    tier_threshold = threshold;
    for (auto& low : low_tier_thresholds) low.reset();
  }

  bool operator==(const CompactPolicy&) const = default;
};

// The kind of one compaction request.
enum class CompactMode : uint8_t {
  Auto = 0,    // after a flush: only when the trigger holds; fallback groups allowed
  Forced = 1,  // COMPACT TABLE, bulk-ingest finish: no trigger test, no fallback
  Full = 2,    // COMPACT TABLE FULL: one group of every segment
};

// One planned merge: the member names in merge order, the tier they come from, the least tier of
// the result and the priority (candidates come highest score first).
struct MergeCandidate {
  std::vector<std::string> segments;
  uint8_t from_tier = 0;
  uint8_t to_tier = 0;
  double score = 0;

  bool operator==(const MergeCandidate&) const = default;
};

namespace compaction {

// Size of segments_dir/name in bytes; 0 when it cannot be inspected (or the name is not a plain
// file name).
uint64_t segment_size(const std::filesystem::path& segments_dir, std::string_view name);

// Whether the tiered trigger holds (size rules for a manifest without segment metadata).
bool should_compact_tiered(const TableManifestFile& manifest, const std::filesystem::path& segments_dir,
                           const CompactPolicy& policy);

// The merges a request performs, highest score first. A tier_threshold of 0 forms no tiered group.
// Groups hold segments of one tier; in the open top tier only segments of one size class (one
// factor of tier_threshold of sizes, counted from tier 2's bound), so every merge joins
// segments of like size and a row is rewritten a logarithmic number of times. The fallback of an
// Auto request past max_segments merges the smallest segments; an Auto request with nothing else
// to merge merges the oldest segment of which half the rows are deleted with the smallest others
// (the trigger holds for such a segment).
std::vector<MergeCandidate> pick_merge_candidates(const TableManifestFile& manifest,
                                                  const std::filesystem::path& segments_dir,
                                                  const CompactPolicy& policy, CompactMode mode);

// "seg_{:05}.parquet" with one more than the largest number among the listed "seg_<n>.parquet"
// names (1 when none). Fails when that number would pass 4294967295.
Result<std::string> next_segment_name(std::span<const std::string> names);

// The name a new segment of the folder takes: above every listed name and every segment file
// present in `segments_dir` (a missing folder has none), so no write ever replaces a segment file,
// listed or not. Fails with the listing's error.
Result<std::string> next_free_segment_name(const std::filesystem::path& segments_dir,
                                           std::span<const std::string> names);

// The priority of a tiered group of entries of tier t (the fill part summed in 64-bit floats).
double tiered_group_score(std::span<const SegmentMeta* const> group, uint8_t tier, const CompactPolicy& policy);

}  // namespace compaction

}  // namespace nyvalo::storage
