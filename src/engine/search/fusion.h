// Reciprocal-rank fusion of the tier-1 and tier-2 candidate lists.
#pragma once

#include <cstdint>

#include "core/candidate.h"

namespace nyvalo::engine::fusion {

// Fuses two ranked lists by rank alone (their scores are ignored): the entry at 0-based rank r
// contributes 1 / ((r + k) + 1) in f32 to its id's score. Ids keep the order of first appearance
// (the first list, then the new ids of the second); the result is not sorted. An id repeated in
// one list collects a contribution per occurrence.
core::CandidateSet rrf_merge(const core::CandidateSet& first, const core::CandidateSet& second, uint32_t k);

// rrf_merge ranked by the fused score, best first; equal scores keep the order of first
// appearance (the first list's entry before the second's at the same rank).
core::CandidateSet rrf_fused_order(const core::CandidateSet& first, const core::CandidateSet& second, uint32_t k);

}  // namespace nyvalo::engine::fusion
