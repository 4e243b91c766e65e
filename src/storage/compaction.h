// One compaction request for one table: plan the merges, merge each group of segment files into a
// new one, replace them in the manifest (saved durably before any member file is deleted) and
// forget the deletions the merges carried out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "storage/compaction_policy.h"

namespace nyvalo::storage {

// The outcome of one compaction, owned by the caller.
struct CompactReport {
  std::vector<std::string> removed;  // merged away, candidate by candidate, members in order
  std::vector<std::string> added;    // one per merge that kept rows, in merge order
  std::vector<std::pair<std::string, uint8_t>> added_tiers;  // each added file with its tier
  uint64_t merges = 0;  // merges performed; 0 means no segment file changed
  uint64_t segments_before = 0;
  uint64_t segments_after = 0;
  // Ids whose rows the merges dropped as deleted, ascending: no longer in any segment and taken out
  // of the deleted-id file (kept in memory only, for the in-memory corpus).
  std::vector<uint64_t> forgotten_ids;

  bool operator==(const CompactReport&) const = default;
};

namespace compaction {

// Most members one merge pass keeps open; more overlapping ones merge in rounds.
inline constexpr size_t kMergeFanIn = 16;

// Runs one request on <root>/<table>. No manifest: the empty report. A deleted-id file that
// tombstones::read_checked refuses stops it before any merge, with that refusal. A failure after some merges
// completed saves those merges in the manifest before the error returns, so a failure or crash
// leaves only unlisted files behind, never a listed file missing.
Result<CompactReport> compact_table_segments(const std::filesystem::path& root, std::string_view table,
                                             const CompactPolicy& policy, CompactMode mode);

}  // namespace compaction

}  // namespace nyvalo::storage
