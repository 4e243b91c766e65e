#include "index/dense/hnsw_index.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/env_number.h"
#include "index/dense/hnsw_build.h"
#include "index/dense/graph_walk.h"
#include "simd/dispatch.h"
#include "simd/distance.h"

namespace nyvalo::index::dense {

namespace {

// The walk of search and search_with: the graph must also hold a vector per node.
template <class ScoreBatch>
core::CandidateSet walk(const HnswIndex& graph, size_t top_k, ScoreBatch&& score_batch) {
  core::CandidateSet out;
  if (graph.vectors.size() != graph.ids.size()) return out;
  const std::vector<WalkEntry> found = best_first_walk(graph, top_k, score_batch);
  out.ids.reserve(found.size());
  out.scores.reserve(found.size());
  for (const WalkEntry& e : found) out.push(graph.ids[e.node], e.score);
  return out;
}


}  // namespace

size_t ef_search() {
  const std::optional<uint64_t> value = base::env_u64("NYVALO_HNSW_EF_SEARCH");
  if (!value) return kDefaultEfSearch;
  if (*value == 0) return 1;
  return static_cast<size_t>(*value);
}

std::optional<HnswIndex> HnswIndex::build(std::vector<uint64_t> ids,
                                          std::vector<std::vector<float>> vectors) {
  return build_graph(nullptr, std::move(ids), std::move(vectors));
}

std::optional<HnswIndex> HnswIndex::build_from(const HnswIndex& previous,
                                               std::vector<uint64_t> ids,
                                               std::vector<std::vector<float>> vectors) {
  return build_graph(&previous, std::move(ids), std::move(vectors));
}

core::CandidateSet HnswIndex::search(std::span<const float> query, size_t top_k) const {
  if (query.size() != dim) return {};
  const simd::DotF32RowsFn dot_rows = simd::dispatch_table().dot_f32_rows;
  const float* rows[kMaxNeighbors];
  return walk(*this, top_k, [&](const size_t* nodes, size_t count, float* out) {
    for (size_t start = 0; start < count; start += kMaxNeighbors) {
      const size_t chunk = std::min(kMaxNeighbors, count - start);
      bool all_full = true;
      for (size_t k = 0; k < chunk; ++k) {
        const std::vector<float>& row = vectors[nodes[start + k]];
        all_full = all_full && row.size() >= dim;
        rows[k] = row.data();
      }
      if (all_full) {
        dot_rows(query.data(), rows, chunk, dim, out + start);
        continue;
      }
      // A graph that skipped its structural check may hold short rows: the dot product
      // then runs over the shorter length, as the single-row kernel does.
      for (size_t k = 0; k < chunk; ++k) out[start + k] = simd::distance::dot_f32(query, vectors[nodes[start + k]]);
    }
  });
}

core::CandidateSet HnswIndex::search_with(size_t top_k,
                                          const std::function<float(size_t)>& score) const {
  return walk(*this, top_k, [&](const size_t* nodes, size_t count, float* out) {
    for (size_t k = 0; k < count; ++k) out[k] = score(nodes[k]);
  });
}

Status check_graph(const HnswIndex& graph) {
  const size_t n = graph.ids.size();
  if (graph.vectors.size() != n || graph.neighbors.size() != n) {
    return Err("graph lists differ in length: " + std::to_string(n) + " ids, " +
               std::to_string(graph.vectors.size()) + " vectors, " +
               std::to_string(graph.neighbors.size()) + " neighbour lists");
  }
  if (graph.entry >= n) return Err("graph entry " + std::to_string(graph.entry) + " out of range");
  for (size_t node = 0; node < n; ++node) {
    if (graph.vectors[node].size() != graph.dim) {
      return Err("graph vector " + std::to_string(node) + " is not " + std::to_string(graph.dim) +
                 " long");
    }
    for (size_t x : graph.neighbors[node]) {
      if (x >= n) {
        return Err("graph neighbour " + std::to_string(x) + " of node " + std::to_string(node) +
                   " out of range");
      }
    }
  }
  return {};
}

}  // namespace nyvalo::index::dense
