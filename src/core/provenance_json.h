// JSON forms of the explanation records: compact and pretty text (keys in declaration order),
// the value tree (keys in byte order, 32-bit floats held as the 64-bit float of the same value)
// and the reader (object or array form, unknown keys skipped). Non-finite floats are written as
// null, which the reader refuses. Whole-text helpers are in record_json.h.
#pragma once

#include "core/provenance.h"
#include "core/query_types.h"
#include "core/record_json.h"

namespace nyvalo::core {

// The snake-case names; matched exactly, letter case included.
constexpr base::json::EnumNames json_enum(base::json::Tag<DropStage>) {
  return {"DropStage", kDropStageNames};
}

constexpr auto json_fields(base::json::Tag<ScoredDoc>) {
  using namespace base::json::fields;
  return record("ScoredDoc", required("id", &ScoredDoc::id), required("score", &ScoredDoc::score));
}

constexpr auto json_fields(base::json::Tag<DropRecord>) {
  using namespace base::json::fields;
  return record("DropRecord",
                required("id", &DropRecord::id),
                required("stage", &DropRecord::stage),
                required("reason", &DropRecord::reason));
}

constexpr auto json_fields(base::json::Tag<TierTrace>) {
  using namespace base::json::fields;
  return record("TierTrace",
                required("bm25_candidates", &TierTrace::bm25_candidates),
                required("hnsw_candidates", &TierTrace::hnsw_candidates),
                required("rrf_merged", &TierTrace::rrf_merged),
                required("drops", &TierTrace::drops),
                required("latency_us", &TierTrace::latency_us));
}

constexpr auto json_fields(base::json::Tag<ScoreBreakdown>) {
  using namespace base::json::fields;
  return record("ScoreBreakdown",
                required("id", &ScoreBreakdown::id),
                required("base", &ScoreBreakdown::base),
                required("boost", &ScoreBreakdown::boost),
                required("decay", &ScoreBreakdown::decay),
                required("final_score", &ScoreBreakdown::final_score));
}

// A facet bucket is the pair [value, count]; a facet the pair [field, [bucket, ...]].
constexpr auto json_fields(base::json::Tag<FacetValue>) {
  using namespace base::json::fields;
  return tuple(element(&FacetValue::value), element(&FacetValue::count));
}

constexpr auto json_fields(base::json::Tag<FacetResult>) {
  using namespace base::json::fields;
  return tuple(element(&FacetResult::field), element(&FacetResult::values));
}

// "strategy" may be missing or null (none); "facets" and "score_breakdown" may be missing
// (empty); every other key is required.
constexpr auto json_fields(base::json::Tag<ProvenanceRecord>) {
  using namespace base::json::fields;
  return record("ProvenanceRecord",
                required("query", &ProvenanceRecord::query),
                optional("strategy", &ProvenanceRecord::strategy),
                required("tier1", &ProvenanceRecord::tier1),
                required("tier2", &ProvenanceRecord::tier2),
                required("tier3", &ProvenanceRecord::tier3),
                required("final_ids", &ProvenanceRecord::final_ids),
                required("total_latency_ms", &ProvenanceRecord::total_latency_ms),
                defaulted("facets", &ProvenanceRecord::facets),
                defaulted("score_breakdown", &ProvenanceRecord::score_breakdown));
}

}  // namespace nyvalo::core
