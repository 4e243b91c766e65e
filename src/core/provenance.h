// Explanation of one search: the record of what each retrieval tier produced and dropped, the
// final ranking breakdown, ids, facets and timings, and the collector that fills it while the
// search runs. Plain values; the JSON forms are in provenance_json.h.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/query_types.h"

namespace nyvalo::core {

// One candidate with the score it had where it was recorded.
struct ScoredDoc {
  uint64_t id = 0;
  float score = 0.0f;

  bool operator==(const ScoredDoc&) const = default;
};

// Where a candidate was dropped. The numbers are stable; the JSON form is the snake-case name.
enum class DropStage : uint8_t {
  MetadataFilter = 0,
  Tier1BudgetCut = 1,
  Tier2BudgetCut = 2,
  CragFilter = 3,
  Tier3BudgetCut = 4,
};

inline constexpr std::string_view kDropStageNames[] = {
    "metadata_filter", "tier1_budget_cut", "tier2_budget_cut", "crag_filter", "tier3_budget_cut",
};

// "metadata_filter", "tier1_budget_cut", ...
std::string_view drop_stage_name(DropStage stage);

// One dropped candidate; `reason` is free text of the dropping stage.
struct DropRecord {
  uint64_t id = 0;
  DropStage stage = DropStage::MetadataFilter;
  std::string reason;

  bool operator==(const DropRecord&) const = default;
};

// Trace of one retrieval tier; every list is in recording order.
struct TierTrace {
  std::vector<ScoredDoc> bm25_candidates;  // sparse retrieval (BM25 or learned sparse)
  std::vector<ScoredDoc> hnsw_candidates;  // dense retrieval
  std::vector<ScoredDoc> rrf_merged;       // fused list
  std::vector<DropRecord> drops;
  uint64_t latency_us = 0;

  bool operator==(const TierTrace&) const = default;
};

// How the final ranking score of one hit was formed by the ranking knobs.
struct ScoreBreakdown {
  uint64_t id = 0;
  float base = 0.0f;
  float boost = 0.0f;
  float decay = 0.0f;
  float final_score = 0.0f;

  bool operator==(const ScoreBreakdown&) const = default;
};

// One facet bucket inside a record: (value, count).
struct FacetBucket {
  std::string value;
  uint64_t count = 0;

  bool operator==(const FacetBucket&) const = default;
};

// One facet field inside a record: (field, buckets).
struct FacetCounts {
  std::string field;
  std::vector<FacetBucket> buckets;

  bool operator==(const FacetCounts&) const = default;
};

// The explanation of one search. Fields are in declaration order, which is also the key order
// of both JSON text forms. Owned by whoever holds it.
struct ProvenanceRecord {
  std::string query;
  std::optional<std::string> strategy;
  TierTrace tier1;  // candidate generation
  TierTrace tier2;  // fusion and filtering
  TierTrace tier3;  // rescoring
  std::vector<uint64_t> final_ids;
  double total_latency_ms = 0.0;
  std::vector<FacetCounts> facets;
  std::vector<ScoreBreakdown> score_breakdown;

  bool operator==(const ProvenanceRecord&) const = default;
};

// Fills a record while a search runs. Built directly from its two fields; every recording
// operation does nothing while `enabled` is false. Belongs to one search on one thread.
struct ProvenanceCollector {
  ProvenanceRecord record;
  bool enabled = false;

  void record_bm25(uint64_t id, float score);
  void record_hnsw(uint64_t id, float score);
  // Always recorded with the stage Tier1BudgetCut.
  void record_tier1_drop(uint64_t id, std::string reason);
  void record_rrf(uint64_t id, float score);
  // Appends to tier2.drops whatever the stage.
  void record_drop(uint64_t id, DropStage stage, std::string reason);
  // The set_* operations replace the previous value.
  void set_score_breakdown(std::vector<ScoreBreakdown> breakdown);
  void set_final(std::span<const uint64_t> ids);
  void set_facets(std::span<const FacetResult> facets);

  // The record when enabled, none otherwise (the record is discarded).
  std::optional<ProvenanceRecord> finish() &&;
};

}  // namespace nyvalo::core
