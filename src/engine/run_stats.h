// The counters one run of the retrieval pipeline reports: how many candidates each tier kept and
// what the segment step did. A plain value returned to the caller and copied into its results.
#pragma once

#include <cstdint>

namespace nyvalo::engine {

// Counters of one pipeline run; all 0 at the start.
struct DagRunStats {
  uint32_t tier1 = 0;             // tier-1 candidates after deleted ids, before the tier-1 cut
  uint32_t tier2 = 0;             // candidates after the tier-2 cut
  uint32_t tier3 = 0;             // candidates after the final cut
  uint32_t decompressions = 0;    // tier3 when the table has 8-bit vector files, else 0
  uint32_t segments_scanned = 0;  // segments the segment step searched (0: no step)
  uint32_t segment_workers = 0;   // threads the segment step could use (0: no step)

  bool operator==(const DagRunStats&) const = default;
};

}  // namespace nyvalo::engine
