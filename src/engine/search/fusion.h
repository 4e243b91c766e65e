// Reciprocal-rank fusion of two ranked candidate lists: the retrievers' lists of tier 1, and the
// tier-1 list with the tier-2 list.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/candidate.h"

namespace nyvalo::engine::fusion {

// How deep a search fuses its ranked lists: the first this many entries of each list are fused by
// reciprocal rank, whatever the page asks for (see rrf_ranked). Chosen by measuring nDCG@10 and
// the relevant documents that only one retriever finds kept in the top 10 (docs/search.md).
inline constexpr size_t kFusionDepth = 20;

// Fuses two ranked lists by rank alone (their scores are ignored): the entry at 0-based rank r
// contributes 1 / ((r + k) + 1) in f32 to its id's score. Ids keep the order of first appearance
// (the first list, then the new ids of the second); the result is not sorted. An id repeated in
// one list collects a contribution per occurrence.
core::CandidateSet rrf_merge(const core::CandidateSet& first, const core::CandidateSet& second, uint32_t k);

// rrf_merge ranked by the fused score, best first; equal scores keep the order of first
// appearance (the first list's entry before the second's at the same rank).
core::CandidateSet rrf_fused_order(const core::CandidateSet& first, const core::CandidateSet& second, uint32_t k);

// One ranking of two ranked lists of distinct ids, fused at a fixed depth: the first `depth`
// entries of each list fused and ranked as rrf_fused_order does; then the entries below the depth
// rank by rank (the first list's before the second's at the same rank), each id once, scored
// 1 / ((r + k) + 1) by its own rank r alone. Every score below the depth is lower than every
// score above it, so the scores never rise along the ranking; and no entry depends on how long
// the lists run past it, so a longer call answers the same ranking further. At most `limit`
// entries (the head always whole).
core::CandidateSet rrf_ranked(const core::CandidateSet& first, const core::CandidateSet& second, uint32_t k,
                              size_t depth, size_t limit = SIZE_MAX);

}  // namespace nyvalo::engine::fusion
