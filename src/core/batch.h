// Batch: the state of one retrieval query while it passes through the engine pipeline and the
// retrieval runtime. Holds no logic beyond its defaults; never serialised.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/candidate.h"
#include "core/provenance.h"
#include "base/siphash.h"

namespace nyvalo::core {

inline constexpr float kDefaultBm25K1 = 1.2f;
inline constexpr float kDefaultBm25B = 0.75f;
inline constexpr uint32_t kDefaultFusionK = 60;

// BM25 parameters of the in-memory BM25 retriever.
struct Bm25Params {
  float k1 = kDefaultBm25K1;
  float b = kDefaultBm25B;

  bool operator==(const Bm25Params&) const = default;
};

// Time decay applied by the ranking step: the metadata field holding the time and the
// half-life.
struct TimeDecay {
  std::string field;
  float half_life = 0.0f;

  bool operator==(const TimeDecay&) const = default;
};

// One search's working state, created by query execution, handed mutably through the pipeline
// and read back at the end. The batch owns every field. Tier 1 moves `provenance` out while it
// records and puts it back before returning.
struct Batch {
  CandidateSet candidates;  // working list: filled by tier 1, replaced by each later step
  std::string query;        // lexical query text (the expanded text when `hyde` is set)
  std::optional<base::StringMap<float>> sparse_weights;  // learned-sparse terms
  std::string table;
  std::optional<std::vector<float>> query_vector;
  // Sparse method in lower case: "splade" and "seismic" select the learned-sparse index, any
  // other value BM25.
  std::string sparse_backend = "bm25";
  base::StringMap<float> boosts;  // metadata field -> boost weight
  std::optional<TimeDecay> decay;
  std::optional<ProvenanceCollector> provenance;  // present only when an explanation is asked
  std::optional<Bm25Params> bm25_params;           // none means k1 1.2, b 0.75
  uint32_t depth = 0;                              // graph-expansion depth of tier 2
  uint32_t fusion_k = kDefaultFusionK;             // reciprocal-rank fusion constant
  bool hyde = false;          // expand the query terms before retrieval
  bool crag = false;          // corrective relevance filter after fusion
  bool graph_expand = false;  // add graph-expansion candidates in tier 2
  bool use_sparse = true;     // run the sparse retriever in tier 1
  bool use_dense = true;      // run the dense retriever in tier 1
  bool use_diskann = false;   // dense retrieval through the table's DiskANN graph
  // The DiskANN graph asked for by name: where it holds the current vectors its walk is the dense
  // list, in place of the dense segment step.
  bool diskann_asked = false;
  bool use_ivf = false;       // dense retrieval through the dense-search entry point
  bool distributed = false;   // send per-segment BM25 searches to the cluster

  // The BM25 parameters to use: the given ones, or k1 1.2 and b 0.75.
  Bm25Params effective_bm25_params() const { return bm25_params.value_or(Bm25Params{}); }

  // True when the sparse method names the learned-sparse index ("splade" or "seismic"); tier 1
  // uses it only when the query carries sparse weights and the index holds documents.
  bool wants_learned_sparse() const {
    return sparse_backend == "splade" || sparse_backend == "seismic";
  }
};

}  // namespace nyvalo::core
