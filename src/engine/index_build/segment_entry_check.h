// Whether a per-segment index file read on its own (a table kept in segments reads them one at a
// time, without the segment's rows) was built from the segment its name gives: its row count and
// id range against the segment's entry in manifest.json.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "base/result.h"
#include "engine/index_build/paths.h"

namespace nyvalo::engine::persist {

// Refuses, with the reason, a file whose row count differs from the entry's (when the entry
// records one) or whose ids leave the entry's range (when both are known). Nothing is checked
// when the manifest or the entry is missing or does not load: the table's own load reports those.
// The entries of a manifest are read once per version of the file (its identity), for all of
// its segments.
Status check_against_segment_entry(const SegmentFileOwner& owner, uint64_t rows,
                                   std::optional<std::pair<uint64_t, uint64_t>> ids);

// Refuses a file of an unchecked older layout (`checked` false) where the segment's entry records
// that its derived files were written in the checked one: its version byte was damaged. Nothing is
// checked where the entry records no layout.
Status check_layout_against_segment_entry(const SegmentFileOwner& owner, bool checked);

}  // namespace nyvalo::engine::persist
