// Graph construction entry points: a full build, optionally resumed from a graph over a prefix,
// and the extension of a graph by new nodes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "index/dense/hnsw_index.h"

namespace nyvalo::index::dense {

// True when a graph can be built of (ids, vectors): at least one node, a vector per id, all of
// one non-zero length.
bool buildable(const std::vector<uint64_t>& ids, const std::vector<std::vector<float>>& vectors);

// Builds the graph of ids.size() nodes of `width` links at most over `rows` (one row of `dim`
// values per id, which the graph refers to); none when ids is empty, dim is 0, the row count
// differs or width is 0 or above kMaxNeighbors. When `previous` is non-null, of the same width,
// and its ids and vectors are an exact prefix of the input, insertion resumes after its last
// node; otherwise it starts from node 0 (a graph of an earlier, narrower layout is built anew).
std::optional<HnswIndex> build_graph(const HnswIndex* previous, std::vector<uint64_t> ids,
                                     GraphRows rows, size_t dim, size_t width = kMaxNeighbors);

// Appends ids.size() nodes (their rows, graph.dim values each, in `rows`) to `graph` and
// inserts only them, continuing after its last node; the graph keeps its width. `graph` must be the output of a build or
// an extend (its links are trusted, nothing about its nodes is compared). False, graph
// unchanged, when the graph is empty, the row count differs or the node count would pass
// 2^32-1.
bool extend_graph(HnswIndex& graph, std::span<const uint64_t> ids, GraphRows rows);

}  // namespace nyvalo::index::dense
