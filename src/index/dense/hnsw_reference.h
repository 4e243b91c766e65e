// The previous graph construction rule, kept to make graphs as files written before the current
// rule hold them, and the plain search walk the fast walk must equal.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/candidate.h"
#include "index/dense/hnsw_index.h"

namespace nyvalo::index::dense::reference {

// Builds the graph node by node with the portable scalar dot product: each node links to its
// 16 most similar earlier nodes, and a full list keeps the 16 members most similar to the node
// being inserted. Quadratic and slow; for checks and benchmarks only.
std::optional<HnswIndex> build_hnsw(std::vector<uint64_t> ids,
                                    std::vector<std::vector<float>> vectors);

// The settling walk of the graph's searches from the stored entry (see settling_walk in
// graph_walk.h), steered by the construction's similarity and re-sorting everything it reached
// before each expansion; its answer scored by exact dot products, best first by those.
core::CandidateSet search_hnsw(const HnswIndex& graph, std::span<const float> query,
                               size_t top_k, size_t ef);

}  // namespace nyvalo::index::dense::reference
