// The candidate generator of the search pipeline: tier 1 (lexical or learned-sparse, dense and
// filter candidates) and tier 2 (refinement and graph expansion) of a Batch, and the
// per-segment BM25 and dense searches of the segment step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/batch.h"
#include "core/candidate.h"
#include "core/query_types.h"
#include "index/corpus.h"

namespace nyvalo::index {

// Owns the engine's one corpus. run_tier1/run_tier2 need the caller's exclusive access; the
// segment searches only read and may run from several threads at once.
struct RetrievalRuntime {
  CorpusStore corpus;

  // Replaces the batch's candidates with the tier-1 list (at most budgets.tier1 pairs).
  void run_tier1(core::Batch& batch, const core::TierBudgets& budgets) const;
  // Replaces the batch's candidates with the tier-2 list (at most budgets.tier2 pairs); an
  // empty table name leaves the batch alone.
  void run_tier2(core::Batch& batch, const core::TierBudgets& budgets) const;

  // The table's in-memory BM25 hits of one segment, at most budgets.tier1.
  core::CandidateSet segment_candidates(std::string_view table, uint32_t segment,
                                        std::string_view query,
                                        const core::TierBudgets& budgets) const;
  // The dense top k inside one segment.
  core::CandidateSet segment_dense_candidates(std::string_view table, uint32_t segment,
                                              std::span<const float> query, size_t k) const;
};

}  // namespace nyvalo::index
