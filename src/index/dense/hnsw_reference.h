// The plain, literal graph construction and search: the reference the fast paths must equal.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/candidate.h"
#include "index/dense/hnsw_index.h"

namespace nyvalo::index::dense::reference {

// Builds the graph node by node with the portable scalar dot product, sorting every
// candidate list in full. Quadratic and slow; for checks and benchmarks only.
std::optional<HnswIndex> build_hnsw(std::vector<uint64_t> ids,
                                    std::vector<std::vector<float>> vectors);

// Best-first walk that re-sorts its whole frontier before each expansion.
core::CandidateSet search_hnsw(const HnswIndex& graph, std::span<const float> query,
                               size_t top_k, size_t ef);

}  // namespace nyvalo::index::dense::reference
