// The best-first walk over a proximity graph, shared by the exact search of the graph and the
// coded (TurboQuant) search: the scorer is the only thing that differs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "index/dense/hnsw_index.h"
#include "index/dense/score_key.h"
#include "index/dense/visited_set.h"

namespace nyvalo::index::dense {

// A node reached by the walk: its order key (descending score), when it was reached, its score.
struct WalkEntry {
  uint32_t key;
  uint64_t order;
  size_t node;
  float score;
};

// Walks from the entry, always expanding the best reached node (the earliest reached among equal
// scores), until max(ef_search(), breadth) nodes are expanded or nothing is left; the unvisited
// neighbours of each expanded node are scored as one batch by score_batch(nodes, count, out),
// nodes given as uint32_t. Answers the best top_k entries, best first: of the expanded nodes
// when they are at least top_k (equal scores in expansion order), else of every scored node
// (expanded ones first among equal scores, then the rest in the order they were reached), so a
// walk asked for more results than its breadth still fills its answer. Links out of range are
// skipped and a graph whose link arrays do not fit its node count answers nothing, so a graph
// that skipped its structural check is never read outside its lists.
template <class ScoreBatch>
std::vector<WalkEntry> best_first_walk(const HnswIndex& graph, size_t top_k, size_t breadth,
                                       ScoreBatch&& score_batch) {
  const size_t n = graph.ids.size();
  if (n == 0 || top_k == 0 || graph.entry >= n || graph.link_counts.size() != n ||
      graph.link_slots.size() != n * kMaxNeighbors) {
    return {};
  }
  const size_t ef = std::max(ef_search(), breadth);
  const size_t walk_bound = std::min(n, ef > n ? n : ef * (kMaxNeighbors + 1));
  // Heap order: the greatest entry has the best score and, among equals, was reached first.
  const auto heap_less = [](const WalkEntry& a, const WalkEntry& b) {
    if (a.key != b.key) return a.key < b.key;
    return a.order > b.order;
  };

  VisitedSet visited(walk_bound);
  std::vector<WalkEntry> frontier;
  frontier.reserve(std::min(walk_bound, size_t{4096}));
  std::vector<WalkEntry> expanded;
  expanded.reserve(std::min(ef, n));
  uint64_t order = 0;

  float entry_score;
  const uint32_t entry = static_cast<uint32_t>(graph.entry);
  score_batch(&entry, 1, &entry_score);
  visited.insert(graph.entry);
  frontier.push_back({descending_key(entry_score), order++, graph.entry, entry_score});

  std::vector<uint32_t> fresh;
  std::vector<float> fresh_scores;
  while (!frontier.empty()) {
    std::pop_heap(frontier.begin(), frontier.end(), heap_less);
    expanded.push_back(frontier.back());
    frontier.pop_back();
    fresh.clear();
    for (uint32_t x : graph.links(expanded.back().node)) {
      if (x < n && visited.insert(x)) fresh.push_back(x);
    }
    if (!fresh.empty()) {
      fresh_scores.resize(fresh.size());
      score_batch(fresh.data(), fresh.size(), fresh_scores.data());
      for (size_t k = 0; k < fresh.size(); ++k) {
        frontier.push_back({descending_key(fresh_scores[k]), order++, fresh[k], fresh_scores[k]});
        std::push_heap(frontier.begin(), frontier.end(), heap_less);
      }
    }
    if (expanded.size() >= ef) break;
  }

  if (expanded.size() < top_k && !frontier.empty()) {
    // Ties: expanded nodes in expansion order, then the rest in the order they were reached.
    const uint64_t count = expanded.size();
    for (uint64_t i = 0; i < count; ++i) expanded[i].order = i;
    for (WalkEntry& e : frontier) e.order += count;
    expanded.insert(expanded.end(), frontier.begin(), frontier.end());
    const size_t keep = std::min(top_k, expanded.size());
    std::partial_sort(expanded.begin(), expanded.begin() + static_cast<std::ptrdiff_t>(keep), expanded.end(),
                      [](const WalkEntry& a, const WalkEntry& b) { return a.key != b.key ? a.key > b.key : a.order < b.order; });
    expanded.resize(keep);
    return expanded;
  }
  std::stable_sort(expanded.begin(), expanded.end(),
                   [](const WalkEntry& a, const WalkEntry& b) { return a.key > b.key; });
  expanded.resize(std::min(top_k, expanded.size()));
  return expanded;
}

}  // namespace nyvalo::index::dense
