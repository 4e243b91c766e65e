// Table.search end to end: the strategy's switches and budgets, the retrieval pipeline, ranking
// knobs, the page, the explain line, facets, snippets, provenance and the search log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "core/batch.h"
#include "core/candidate.h"
#include "core/provenance.h"
#include "core/query_types.h"
#include "engine/search/pipeline.h"

namespace nyvalo::engine {

struct DagRunner;

inline constexpr uint32_t kDefaultTopK = 20;
inline constexpr uint32_t kDefaultDepth = 2;
inline constexpr size_t kDefaultFacetTopN = 20;
inline constexpr uint32_t kDefaultSnippetLen = 160;
inline constexpr uint32_t kMaxSearchK = 1000;

// Arguments of one table search, owned by the search.
struct TableSearchOptions {
  std::string table;
  std::string query;
  std::optional<uint32_t> top_k;      // page size; 20 when absent
  std::optional<uint32_t> offset;     // ranked candidates skipped before the page
  std::optional<std::string> strategy;  // compared exactly
  bool explain = false;
  std::optional<bool> graph_expand;
  std::optional<uint32_t> depth;  // 2 when absent
  std::optional<std::vector<float>> query_vector;
  std::vector<std::string> facets;
  std::optional<size_t> facet_top_n;  // 20 when absent
  std::optional<base::StringMap<float>> sparse;
  std::optional<core::Bm25Params> bm25_params;
  std::vector<std::pair<std::string, float>> boosts;  // applied in this order
  std::optional<core::TimeDecay> decay;
  bool highlight = false;
  uint32_t snippet_len = 0;  // 0 means 160
};

// Answer of one table search, owned by the caller.
struct TableSearchResult {
  core::CandidateSet page;
  std::vector<core::FacetResult> facets;
  std::vector<std::string> snippets;
  std::optional<std::string> explain;
  std::optional<std::string> strategy;
  std::optional<core::ProvenanceRecord> provenance;
  DagRunStats stats;
};

// Runs one search; fails only on the admission refusal or a failed document fetch.
Result<TableSearchResult> run_table_search(DagRunner& runner, TableSearchOptions options);

}  // namespace nyvalo::engine
