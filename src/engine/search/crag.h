// The corrective (CRAG) filter of the retrieval pipeline.
#pragma once

#include "core/candidate.h"

namespace nyvalo::engine::advanced {

// Keeps, in their order, the pairs whose score is at least the median (the element at n / 2 of
// the scores in ascending total order, NaN last). Fewer than 2 pairs, or a filter that would keep
// nothing (a NaN median), leave the candidates unchanged.
void apply_crag(core::CandidateSet& candidates);

}  // namespace nyvalo::engine::advanced
