// Tier-2 graph expansion: the candidates followed by their neighbours over the table's links.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/batch.h"
#include "core/candidate.h"
#include "index/corpus.h"

namespace nyvalo::index::graph::graph_expand {

// Most pairs an expansion holds, candidates included.
inline constexpr size_t kMaxExpanded = 256;

// A copy of the batch's candidates, then for each candidate in order its neighbours within
// `depth` links (score 0.4) while the set holds fewer than 256 pairs. Ids are not
// de-duplicated. A missing table gives the copy.
core::CandidateSet expand(const CorpusStore& corpus, std::string_view table,
                          const core::Batch& batch, uint32_t depth);

}  // namespace nyvalo::index::graph::graph_expand
