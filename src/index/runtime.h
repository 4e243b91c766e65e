// The candidate generator of the search pipeline: tier 1 (lexical or learned-sparse, dense and
// filter candidates) and tier 2 (refinement and graph expansion) of a Batch, and the
// per-segment BM25 and dense searches of the segment step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/batch.h"
#include "core/candidate.h"
#include "core/query_types.h"
#include "index/corpus.h"

namespace nyvalo::index {

// The tier-1 candidates of one search, one list per retriever, each best first and at most the
// tier-1 budget long. Owned by the caller.
struct Tier1Lists {
  core::CandidateSet lexical;   // BM25 or learned-sparse hits
  core::CandidateSet dense;     // nearest vectors to the query vector
  core::CandidateSet filtered;  // key:value and #tag filter matches of the query text
};

// The filter tokens of a query text: whether it holds a key:value token, and its first #tag.
// The views point into the text.
struct QueryFilters {
  bool field = false;
  std::optional<std::string_view> tag;
};

QueryFilters query_filters(std::string_view query);

// Owns the engine's one corpus. run_tier1/run_tier2 need the caller's exclusive access; the
// segment searches only read and may run from several threads at once.
struct RetrievalRuntime {
  CorpusStore corpus;

  // The tier-1 lists of the batch's switches; the lexical and dense hits are recorded in the
  // batch's provenance collector when it has one.
  // With `with_dense` false the dense list is left empty (a caller that replaces it anyway
  // fetches it with tier1_dense only when it needs it). The lexical list holds at most
  // min(budgets.tier1, lexical_k) hits.
  Tier1Lists tier1_lists(core::Batch& batch, const core::TierBudgets& budgets,
                         bool with_dense = true, size_t lexical_k = SIZE_MAX) const;
  // The dense tier-1 list alone (empty without a query vector or when the batch is not dense).
  // Its graph walks keep a breadth of budgets.tier3 at least: the entries past that are spares.
  core::CandidateSet tier1_dense(core::Batch& batch, const core::TierBudgets& budgets) const;
  // Replaces the batch's candidates with the tier-1 list: the three lists one after another
  // (at most budgets.tier1 pairs).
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
