// Adjustment of a search's candidate budgets to its query and strategy.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/query_types.h"

namespace nyvalo::engine::adaptive {

// tier1 grows by min(8 x max(words, 1), 400) / 2 (words: runs between Unicode white space); then by
// strategy word (exact): "ann", "hnsw", "dense", "vector", "diskann" double tier1 (at most 2000);
// "bm25", "sparse" take 3/4 of tier2; "hyde", "crag" take 3/2 of tier2; "graph", "hybrid" double
// tier2 (at most 500). tier3 never changes; arithmetic saturates.
core::TierBudgets tune_ctx(core::TierBudgets budgets, std::string_view query, const std::optional<std::string>& strategy);

// Number of runs of characters between Unicode white space.
size_t count_words(std::string_view text);

}  // namespace nyvalo::engine::adaptive
