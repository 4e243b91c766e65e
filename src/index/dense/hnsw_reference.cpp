/*
 * Builds the reference graph and runs the reference search over it. build_hnsw scores each node
 * against every earlier node with the portable scalar dot product, links it to the best of them
 * and links back, then hands the per-node lists to HnswIndex::from_lists. search_hnsw walks best
 * first from graph.entry, re-sorting everything reached before each expansion, then rescores its
 * answer exactly. Both rank through stable_sort_descending, so equal scores keep their earlier
 * order.
 */
#include "index/dense/hnsw_reference.h"

#include <algorithm>

#include "index/dense/hnsw_build.h"
#include "simd/build_dot.h"
#include "simd/kernels_scalar.h"

namespace nyvalo::index::dense::reference {

namespace {

using simd::kernels::scalar::dot_f32;

// Descending-score order key; a NaN sorts after every number.
uint32_t key_of(float score) { return core::score_order_key(score, /*nan_low=*/true); }

struct Scored {
  size_t node;
  float score;
};

// Stable, so among equal keys the node listed first stays first; NaN scores go last.
void stable_sort_descending(std::vector<Scored>& list) {
  std::stable_sort(list.begin(), list.end(), [](const Scored& a, const Scored& b) {
    return key_of(a.score) > key_of(b.score);
  });
}

}  // namespace

std::optional<HnswIndex> build_hnsw(std::vector<uint64_t> ids,
                                    std::vector<std::vector<float>> vectors) {
  if (!buildable(ids, vectors)) return std::nullopt;
  const size_t dim = vectors.front().size();
  const size_t n = ids.size();
  std::vector<std::vector<size_t>> neighbors;
  neighbors.reserve(n);
  size_t entry = 0;
  std::vector<Scored> candidates;
  for (size_t i = 0; i < n; ++i) {
    // Node 0 has no earlier nodes, so its list starts empty.
    if (i == 0) {
      neighbors.emplace_back();
      entry = 0;
      continue;
    }
    candidates.clear();
    for (size_t j = 0; j < i; ++j) candidates.push_back({j, dot_f32(vectors[i], vectors[j])});
    stable_sort_descending(candidates);
    std::vector<size_t> own;
    // Node i has i earlier candidates, so it gets min(i, kMaxNeighbors) links.
    for (size_t k = 0; k < std::min(i, kMaxNeighbors); ++k) own.push_back(candidates[k].node);
    neighbors.push_back(own);
    for (size_t j : own) {
      std::vector<size_t>& list = neighbors[j];
      const size_t before = list.size();
      list.push_back(i);
      // The list now holds kMaxNeighbors + 1 members; all are scored against the new node i's
      // vector, and the best kMaxNeighbors are kept.
      if (before >= kMaxNeighbors) {
        std::vector<Scored> scored;
        for (size_t x : list) scored.push_back({x, dot_f32(vectors[i], vectors[x])});
        stable_sort_descending(scored);
        list.clear();
        for (size_t k = 0; k < kMaxNeighbors; ++k) list.push_back(scored[k].node);
      }
    }
    // The entry moves when the new row scores higher against it than the entry does against
    // itself; for example, an entry (1,0) scores 1 against itself and a new row (2,0) scores 2
    // against it, so that row becomes the entry.
    if (dot_f32(vectors[i], vectors[entry]) > dot_f32(vectors[entry], vectors[entry])) entry = i;
  }
  return HnswIndex::from_lists(dim, std::move(ids), vectors, neighbors, entry);
}

core::CandidateSet search_hnsw(const HnswIndex& graph, std::span<const float> query,
                               size_t top_k, size_t ef) {
  core::CandidateSet out;
  if (graph.ids.empty() || query.size() != graph.dim || top_k == 0 || !check_graph(graph)) return out;
  // An ef of 0 walks as 1.
  ef = std::max<size_t>(ef, 1);
  // The walk steers by the construction's similarity; the answer carries exact dot products.
  const auto steer = [&](size_t node) {
    const float* row = graph.vector(node).data();
    float score = 0;
    simd::build_dot::dot_rows_scalar(query.data(), &row, 1, graph.dim, &score);
    return score;
  };
  std::vector<bool> visited(graph.ids.size(), false);
  // Every scored node in the order reached; the frontier holds the ones not expanded yet, in the
  // same order, so that a stable sort ranks equal scores by when they were reached.
  std::vector<Scored> reached{{graph.entry, steer(graph.entry)}};
  std::vector<Scored> frontier = reached;
  visited[graph.entry] = true;
  while (!frontier.empty()) {
    std::vector<Scored> ranked = reached;
    stable_sort_descending(ranked);
    stable_sort_descending(frontier);
    const Scored best = frontier.front();
    frontier.erase(frontier.begin());
    // The best unexpanded node no longer among the best ef reached: the walk has settled.
    if (ranked.size() >= ef) {
      const auto at = std::find_if(ranked.begin(), ranked.end(), [&](const Scored& s) { return s.node == best.node; });
      // Example: with ef 2 and reached scores 0.9, 0.8 and 0.7, a best unexpanded node at 0.7 sits
      // at position 2, so the walk stops.
      if (at - ranked.begin() >= static_cast<std::ptrdiff_t>(ef)) break;
    }
    for (uint32_t x : graph.links(best.node)) {
      if (visited[x]) continue;
      visited[x] = true;
      reached.push_back({x, steer(x)});
      frontier.push_back(reached.back());
    }
  }
  stable_sort_descending(reached);
  reached.resize(std::min(top_k, reached.size()));
  // The top_k picked by the steering scores take exact dot products and are re-sorted by them.
  for (Scored& s : reached) s.score = dot_f32(query, graph.vector(s.node));
  stable_sort_descending(reached);
  for (const Scored& s : reached) out.push(graph.ids[s.node], s.score);
  return out;
}

}  // namespace nyvalo::index::dense::reference
