// Tier-2 refinement: the tier-1 candidates that pass the query's key:value filter, or, without
// a filter, those with a positive score.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/batch.h"
#include "core/candidate.h"
#include "index/corpus.h"

namespace nyvalo::index::graph::acorn {

// At most `limit` of the batch's candidates, in order, scores unchanged. Empty for a missing
// table or a batch without candidates.
core::CandidateSet refine(const CorpusStore& corpus, std::string_view table,
                          const core::Batch& batch, std::string_view query, size_t limit);

}  // namespace nyvalo::index::graph::acorn
