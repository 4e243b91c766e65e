// Facet counting: for each requested metadata field, how many of a search's candidates carry each
// value, the most frequent values kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/query_types.h"
#include "engine/search/ranking_knobs.h"

namespace nyvalo::engine::olap {

// Value counted for a candidate without the field.
inline constexpr std::string_view kNullFacetValue = "_null";

// One FacetResult per field, in request order. A field named "id" in any letter case counts each
// candidate's decimal id; other fields their metadata value (exact name), "_null" when absent. Ids
// without a document count nowhere; a repeated id counts again. Values by count descending, then
// by value bytes ascending; with top_n > 0 only the top_n best are kept (selected, then sorted).
std::vector<core::FacetResult> count_facets_for_ids(std::span<const std::string> fields, const DocumentMap& documents,
                                                    std::span<const uint64_t> ids, size_t top_n);

}  // namespace nyvalo::engine::olap
