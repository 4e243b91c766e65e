/*
 * Records what happened to candidates during a search: tier 1 BM25 and HNSW scores and budget
 * drops, tier 2 fused scores and later-stage drops, the score breakdown, facet counts and the
 * final ids. Every recorder tests `enabled` first and does nothing otherwise, so a disabled
 * collector costs one check per call. finish consumes the collector and hands out the record only
 * when it is enabled.
 */
#include "core/provenance.h"

#include <utility>

namespace nyvalo::core {

std::string_view drop_stage_name(DropStage stage) {
  switch (stage) {
    case DropStage::MetadataFilter: return "metadata_filter";
    case DropStage::Tier1BudgetCut: return "tier1_budget_cut";
    case DropStage::Tier2BudgetCut: return "tier2_budget_cut";
    case DropStage::CragFilter: return "crag_filter";
    case DropStage::Tier3BudgetCut: return "tier3_budget_cut";
  }
  // Reached only for a value outside the named stages, which is reported under the metadata
  // filter's name.
  return "metadata_filter";
}

void ProvenanceCollector::record_bm25(uint64_t id, float score) {
  if (enabled) record.tier1.bm25_candidates.push_back({id, score});
}

void ProvenanceCollector::record_hnsw(uint64_t id, float score) {
  if (enabled) record.tier1.hnsw_candidates.push_back({id, score});
}

void ProvenanceCollector::record_tier1_drop(uint64_t id, std::string reason) {
  if (enabled) record.tier1.drops.push_back({id, DropStage::Tier1BudgetCut, std::move(reason)});
}

void ProvenanceCollector::record_rrf(uint64_t id, float score) {
  if (enabled) record.tier2.rrf_merged.push_back({id, score});
}

// Every stage passed here, the tier 3 budget cut included, lands in the tier 2 drop list; only
// record_tier1_drop fills tier 1's list.
void ProvenanceCollector::record_drop(uint64_t id, DropStage stage, std::string reason) {
  if (enabled) record.tier2.drops.push_back({id, stage, std::move(reason)});
}

void ProvenanceCollector::set_score_breakdown(std::vector<ScoreBreakdown> breakdown) {
  if (enabled) record.score_breakdown = std::move(breakdown);
}

// Copies the ids, so the caller's span need not outlive the call, and a second call replaces the
// earlier list.
void ProvenanceCollector::set_final(std::span<const uint64_t> ids) {
  if (enabled) record.final_ids.assign(ids.begin(), ids.end());
}

// Copies each facet's field and value/count pairs into the record's own types, so the record keeps
// no reference to the facet results.
void ProvenanceCollector::set_facets(std::span<const FacetResult> facets) {
  if (!enabled) return;
  std::vector<FacetCounts> copied;
  copied.reserve(facets.size());
  for (const FacetResult& facet : facets) {
    FacetCounts counts{facet.field, {}};
    counts.buckets.reserve(facet.values.size());
    for (const FacetValue& v : facet.values) counts.buckets.push_back({v.value, v.count});
    copied.push_back(std::move(counts));
  }
  record.facets = std::move(copied);
}

// Rvalue-qualified, so it is called as std::move(collector).finish(); the record is moved out,
// leaving the collector's record moved-from.
std::optional<ProvenanceRecord> ProvenanceCollector::finish() && {
  if (!enabled) return std::nullopt;
  return std::move(record);
}

}  // namespace nyvalo::core
