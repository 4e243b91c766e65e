// Helpers shared by the graph tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "index/dense/graph_walk.h"
#include "index/dense/hnsw_index.h"

namespace nyvalo::dense_test {

using index::dense::HnswIndex;

using Vectors = std::vector<std::vector<float>>;

// Sets NYVALO_HNSW_EF_SEARCH for one scope.
struct EfScope {
  explicit EfScope(const char* value) {
    if (value) setenv("NYVALO_HNSW_EF_SEARCH", value, 1);
    else unsetenv("NYVALO_HNSW_EF_SEARCH");
  }
  ~EfScope() { unsetenv("NYVALO_HNSW_EF_SEARCH"); }
};

inline std::vector<uint64_t> iota_ids(size_t n, uint64_t base = 100) {
  std::vector<uint64_t> ids(n);
  for (size_t i = 0; i < n; ++i) ids[i] = base + i;
  return ids;
}

// Vectors with small integer values (many exact ties), negatives, duplicate rows and, when
// asked, an occasional NaN.
inline Vectors tricky_vectors(std::mt19937& rng, size_t n, size_t dim, bool with_nan) {
  Vectors out(n, std::vector<float>(dim));
  for (size_t i = 0; i < n; ++i) {
    if (i > 2 && rng() % 7 == 0) {
      out[i] = out[rng() % i];  // duplicate of an earlier row
      continue;
    }
    for (float& x : out[i]) x = static_cast<float>(static_cast<int>(rng() % 7) - 3) * 0.5f;
    if (rng() % 5 == 0) out[i][rng() % dim] = std::uniform_real_distribution<float>(-1, 1)(rng);
    if (with_nan && rng() % 41 == 0) out[i][0] = std::numeric_limits<float>::quiet_NaN();
  }
  return out;
}

inline std::vector<float> one(float x) { return {x}; }

// The neighbour list of every node, as node indices.
inline std::vector<std::vector<size_t>> lists(const HnswIndex& graph) {
  std::vector<std::vector<size_t>> out(graph.size());
  for (size_t node = 0; node < graph.size(); ++node) {
    out[node].assign(graph.links(node).begin(), graph.links(node).end());
  }
  return out;
}

// Flags of the nodes the entry reaches by following links.
inline std::vector<uint8_t> reachable(const HnswIndex& graph) {
  std::vector<uint8_t> seen(graph.size(), 0);
  std::vector<size_t> stack{graph.entry};
  seen[graph.entry] = 1;
  while (!stack.empty()) {
    const size_t u = stack.back();
    stack.pop_back();
    for (uint32_t x : graph.links(u)) {
      if (!seen[x]) {
        seen[x] = 1;
        stack.push_back(x);
      }
    }
  }
  return seen;
}

// Graph equality with vectors compared by their bits (a NaN equals itself).
inline ::testing::AssertionResult same_graph(const HnswIndex& a, const HnswIndex& b) {
  if (a.dim != b.dim || a.ids != b.ids || a.entry != b.entry) {
    return ::testing::AssertionFailure() << "dim, ids or entry differ";
  }
  if (lists(a) != lists(b)) return ::testing::AssertionFailure() << "neighbour lists differ";
  if (a.rows.size() != b.rows.size()) return ::testing::AssertionFailure() << "vector count";
  for (size_t k = 0; k < a.size(); ++k) {
    if (std::memcmp(a.vector(k).data(), b.vector(k).data(), a.dim * 4) != 0) {
      return ::testing::AssertionFailure() << "vector " << k << " differs";
    }
  }
  return ::testing::AssertionSuccess();
}

// The nodes a search of `query` starts its walk from, best first: where the graph's aid leads,
// else the entry.
inline std::vector<index::dense::NodeScore> start_seeds(const HnswIndex& graph, const std::vector<float>& query) {
  const index::dense::RowScorer score{graph, query.data()};
  if (graph.nav.fits(graph.size())) {
    std::vector<index::dense::NodeScore> seeds;
    index::dense::nav_seeds(graph.nav, score, seeds);
    return seeds;
  }
  index::dense::NodeScore entry{static_cast<uint32_t>(graph.entry), 0.0f};
  score(&entry.node, 1, &entry.score);
  return {entry};
}

// The answer of a search of breadth 1 (the variable set to 1) for `query`: the walk climbs from
// its best seed while a neighbour of the best node reached scores higher (by the similarity the
// walk steers by), so the answer scores at least as much as that seed and no neighbour of it
// scores more.
inline void expect_climb_answer(const HnswIndex& graph, const std::vector<float>& query) {
  const auto only = graph.search(query, 1);
  ASSERT_EQ(only.size(), 1u);
  const index::dense::RowScorer score{graph, query.data()};
  uint32_t node = 0;
  while (graph.ids[node] != only.ids[0]) ++node;
  float steered = 0;
  score(&node, 1, &steered);
  const uint32_t best = index::dense::descending_key(steered);
  EXPECT_GE(best, index::dense::descending_key(start_seeds(graph, query).front().score));
  for (uint32_t x : graph.links(node)) {
    float s = 0;
    score(&x, 1, &s);
    EXPECT_LE(index::dense::descending_key(s), best) << "neighbour " << x << " of the answer scores higher";
  }
}

// A copy of the graph without its aid: its searches walk from the stored entry.
inline HnswIndex without_aid(const HnswIndex& graph) {
  HnswIndex copy = graph;
  copy.nav = {};
  return copy;
}

}  // namespace nyvalo::dense_test

