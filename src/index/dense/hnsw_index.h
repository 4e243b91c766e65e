// The single-layer proximity graph over dense vectors (dot-product similarity).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/candidate.h"
#include "base/result.h"

namespace nyvalo::index::dense {

// Most out-links a node keeps.
inline constexpr size_t kMaxNeighbors = 16;
// Search breadth when NYVALO_HNSW_EF_SEARCH is unset or unusable.
inline constexpr size_t kDefaultEfSearch = 64;

// A proximity graph: node n is document ids[n] with vector vectors[n] (dim values) and
// out-links neighbors[n] (node indices, at most 16, in build order). Every search starts at
// `entry`. Owns all its lists; immutable once built (rebuilt, never edited).
struct HnswIndex {
  size_t dim = 0;
  std::vector<uint64_t> ids;
  std::vector<std::vector<float>> vectors;
  std::vector<std::vector<size_t>> neighbors;
  size_t entry = 0;

  // Inserts the nodes in input order; none when ids is empty, the lists differ in length,
  // the first vector is empty or any vector has another length.
  static std::optional<HnswIndex> build(std::vector<uint64_t> ids,
                                        std::vector<std::vector<float>> vectors);

  // Same result as build(ids, vectors). When `previous` is a graph whose ids and vectors are
  // an exact prefix of the input (bit for bit), the insertion continues from it instead of
  // starting over; otherwise this is a full build. `previous` must be the output of a build
  // (held in memory or read back from a file this system wrote): its links are trusted.
  static std::optional<HnswIndex> build_from(const HnswIndex& previous,
                                             std::vector<uint64_t> ids,
                                             std::vector<std::vector<float>> vectors);

  // Best-first walk from `entry` scored by dot product with the query; at most
  // min(top_k, ef_search()) results, best first. Empty for no nodes, top_k 0 or a query
  // whose length is not `dim`.
  core::CandidateSet search(std::span<const float> query, size_t top_k) const;

  // The same walk with score(node index) as every node's score.
  core::CandidateSet search_with(size_t top_k, const std::function<float(size_t)>& score) const;

  size_t size() const { return ids.size(); }

  bool operator==(const HnswIndex&) const = default;
};

// Search breadth from NYVALO_HNSW_EF_SEARCH, read at every call: unset or unparsable -> 64,
// 0 -> 1.
size_t ef_search();

// Structural check for a graph read from a file: ids, vectors and neighbors of one length,
// every vector `dim` long, entry and every neighbour index below the node count. A graph
// that passes can be searched without reading outside it.
Status check_graph(const HnswIndex& graph);

}  // namespace nyvalo::index::dense
