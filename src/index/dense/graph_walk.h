// The best-first walk over a proximity graph, shared by the exact search of the graph and the
// coded (TurboQuant) search: the scorer is the only thing that differs.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "index/dense/graph_insert.h"
#include "index/dense/hnsw_index.h"
#include "index/dense/nav_aid.h"
#include "index/dense/score_key.h"
#include "index/dense/visited_set.h"
#include "simd/dispatch.h"

namespace nyvalo::index::dense {

// A node reached by the walk: its order key (descending score), when it was reached, its score.
struct WalkEntry {
  uint32_t key;
  uint64_t order;
  size_t node;
  float score;
};

// Scores nodes by the dot product of their graph rows with `query` (graph.dim values) through
// `dot_rows`: by default the construction kernel (simd/build_dot.h), which the walks steer by: it
// sums in wide partials, several times faster than the in-order row kernel whose chain of
// additions a few rows cannot fill, and gives the same bits on every processor. The answer of a
// search is scored again by the row kernel (exact_row_scores). With `members`, the nodes given
// are positions into it and the rows are those of the nodes it lists.
struct RowScorer {
  const HnswIndex& graph;
  const float* query;
  const uint32_t* members = nullptr;
  simd::DotF32RowsFn dot_rows = simd::dispatch_table().build_dot_rows;

  void operator()(const uint32_t* nodes, size_t count, float* out) const {
    const float* rows[kMaxNeighbors];
    for (size_t start = 0; start < count; start += kMaxNeighbors) {
      const size_t chunk = std::min(kMaxNeighbors, count - start);
      for (size_t k = 0; k < chunk; ++k) {
        const uint32_t node = members != nullptr ? members[nodes[start + k]] : nodes[start + k];
        rows[k] = graph.rows[node];
      }
      // Every line of every row is asked for before the kernel reads them: the kernel reads a few
      // rows at a time, and rows a walk reaches lie scattered in memory.
      const size_t bytes = graph.dim * sizeof(float);
      for (size_t at = 0; at < bytes; at += 64) {
        for (size_t k = 0; k < chunk; ++k) __builtin_prefetch(reinterpret_cast<const char*>(rows[k]) + at);
      }
      dot_rows(query, rows, chunk, graph.dim, out + start);
    }
  }
};

// A node and its score, to start a walk from.
struct NodeScore {
  uint32_t node;
  float score;
};

// Appends the nodes a walk found, with their scores, in the order found.
inline void append_node_scores(const std::vector<WalkEntry>& found, std::vector<NodeScore>& out) {
  for (const WalkEntry& e : found) out.push_back({static_cast<uint32_t>(e.node), e.score});
}

// Best first: the larger score, then the lower node.
inline bool nearer_first(const NodeScore& a, const NodeScore& b) {
  const uint32_t ka = descending_key(a.score);
  const uint32_t kb = descending_key(b.score);
  return ka != kb ? ka > kb : a.node < b.node;
}

// The start finder's walk, of a fixed number of expansions: walks `graph` (any type with size()
// and links(node)) from the seeds (scored already, visited in the order given), always
// expanding the best reached node (the earliest reached among equal scores), until
// `expansions` nodes are expanded or nothing is left; the unvisited neighbours of each expanded
// node are scored as one batch by score_batch(nodes, count, out), nodes given as uint32_t.
// Answers the best top_k entries, best first: of the expanded nodes when they are at least top_k
// (equal scores in expansion order), else of every scored node (expanded ones first among equal
// scores, then the rest in the order they were reached), so a walk asked for more results than
// its breadth still fills its answer. Links out of range are skipped; seeds must be below size().
template <class Graph, class ScoreBatch>
std::vector<WalkEntry> walk_from(const Graph& graph, std::span<const NodeScore> seeds, size_t top_k,
                                 size_t expansions, ScoreBatch&& score_batch) {
  const size_t n = graph.size();
  if (n == 0 || top_k == 0 || seeds.empty()) return {};
  const size_t ef = std::max<size_t>(expansions, 1);
  const size_t walk_bound = std::min(n, ef > n ? n : ef * (kMaxNeighbors + 1) + seeds.size());
  // Heap order: the greatest entry has the best score and, among equals, was reached first.
  const auto heap_less = [](const WalkEntry& a, const WalkEntry& b) {
    if (a.key != b.key) return a.key < b.key;
    return a.order > b.order;
  };

  VisitedSet visited(n, walk_bound);
  std::vector<WalkEntry> frontier;
  std::vector<WalkEntry> expanded;
  expanded.reserve(std::min(ef, n));
  uint64_t order = 0;

  // The best `kept` entries reached so far, worst on top. An entry reached after `kept` better
  // ones never matters: each of the at most ef - expanded pops left takes a better one from the
  // frontier (where at least kept - expanded of them are), and at least top_k better ones stay
  // reached to the end. Such an entry is not put on the frontier.
  const size_t kept = std::max(ef, top_k);
  struct Rank {
    uint32_t key;
    uint64_t order;
  };
  const auto better = [](const Rank& a, const Rank& b) { return a.key != b.key ? a.key > b.key : a.order < b.order; };
  std::vector<Rank> best;
  best.reserve(std::min(kept, walk_bound));
  // Pruned, the frontier holds a few times `kept` entries at most in practice.
  frontier.reserve(std::min({walk_bound, size_t{4096}, 4 * kept}));
  const auto worth_keeping = [&](Rank rank) [[gnu::always_inline]] {
    if (best.size() >= kept && !better(rank, best.front())) return false;
    if (best.size() < kept) {
      best.push_back(rank);
      std::push_heap(best.begin(), best.end(), better);
      return true;
    }
    std::pop_heap(best.begin(), best.end(), better);
    best.back() = rank;
    std::push_heap(best.begin(), best.end(), better);
    return true;
  };

  for (const NodeScore& seed : seeds) {
    if (!visited.insert(seed.node)) continue;
    const uint32_t key = descending_key(seed.score);
    const uint64_t at = order++;
    if (!worth_keeping({key, at})) continue;
    frontier.push_back({key, at, seed.node, seed.score});
    std::push_heap(frontier.begin(), frontier.end(), heap_less);
  }

  uint32_t fresh[kMaxNeighbors];
  float fresh_scores[kMaxNeighbors];
  while (!frontier.empty()) {
    std::pop_heap(frontier.begin(), frontier.end(), heap_less);
    expanded.push_back(frontier.back());
    frontier.pop_back();
    size_t count = 0;
    for (uint32_t x : graph.links(expanded.back().node)) {
      if (x < n && count < kMaxNeighbors && visited.insert(x)) fresh[count++] = x;
    }
    if (count != 0) {
      // As in settling_walk: the links of the best node left are fetched while this batch is scored.
      if constexpr (requires { graph.prefetch_links(size_t{0}); }) {
        if (!frontier.empty()) graph.prefetch_links(frontier.front().node);
      }
      score_batch(static_cast<const uint32_t*>(fresh), count, static_cast<float*>(fresh_scores));
      for (size_t k = 0; k < count; ++k) {
        const uint32_t key = descending_key(fresh_scores[k]);
        const uint64_t at = order++;
        if (!worth_keeping({key, at})) continue;
        frontier.push_back({key, at, fresh[k], fresh_scores[k]});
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

// Walks `graph` (any type with size(), links(node) and prefetch_links(node)) from the seeds
// (scored already, reached in the order given) until it settles: it keeps the best `breadth`
// nodes reached so far (larger score first, the earlier reached among equal scores) and expands
// the best reached node not expanded yet while it is among them; the unvisited neighbours of
// each expanded node are scored as one batch by score_batch(nodes, count, out), nodes given as
// uint32_t. Answers the best top_k of every scored node in that order: a walk asked for more
// results than its breadth fills its answer from the nodes it scored without walking further.
// Links out of range are skipped; seeds must be below size().
template <class Graph, class ScoreBatch>
std::vector<WalkEntry> settling_walk(const Graph& graph, std::span<const NodeScore> seeds, size_t top_k,
                                     size_t breadth, ScoreBatch&& score_batch) {
  const size_t n = graph.size();
  if (n == 0 || top_k == 0 || seeds.empty()) return {};
  const size_t near_size = std::max<size_t>(breadth, 1);
  // Of the nodes scored, only the best `kept` can be in the answer or expanded.
  const size_t kept = std::max(near_size, top_k);
  // A scored node with its place in the walk's order as one number, larger for the better: the
  // score's order key above, the reach order reversed below (fewer than 2^32 nodes are reached).
  struct Reached {
    uint64_t rank;
    uint32_t node;
    float score;
  };
  const auto better = [](const Reached& a, const Reached& b) { return a.rank > b.rank; };
  const auto worse = [](const Reached& a, const Reached& b) { return a.rank < b.rank; };
  VisitedSet visited(n, std::min(n, near_size * (kMaxNeighbors + 1) + seeds.size()));
  // The answer's candidates: every scored node above `floor`, the rank of the kept-th best when
  // the pool last held twice `kept` and was cut back to its best `kept` (0 before). The best
  // `kept` scored so far are always in it.
  std::vector<Reached> pool;
  uint64_t floor = 0;
  std::vector<Reached> near;      // the best near_size scored, worst on top
  std::vector<Reached> frontier;  // not expanded yet and among the best near_size when scored; best on top
  const size_t pool_bound = std::min(2 * kept, n + 1);
  pool.reserve(pool_bound);
  near.reserve(near_size + 1);
  frontier.reserve(std::min<size_t>(4 * near_size, 4096));
  uint32_t order = 0;
  const auto offer = [&](uint32_t node, float score) {
    const Reached e{uint64_t{descending_key(score)} << 32 | (UINT32_MAX - order++), node, score};
    if (e.rank > floor) {
      pool.push_back(e);
      if (pool.size() >= pool_bound && pool.size() > kept) {
        std::nth_element(pool.begin(), pool.begin() + static_cast<std::ptrdiff_t>(kept - 1), pool.end(), better);
        pool.resize(kept);
        floor = pool.back().rank;
      }
    }
    if (near.size() < near_size) {
      near.push_back(e);
    } else {
      if (e.rank <= near.front().rank) return;
      std::pop_heap(near.begin(), near.end(), better);
      near.back() = e;
    }
    std::push_heap(near.begin(), near.end(), better);
    frontier.push_back(e);
    std::push_heap(frontier.begin(), frontier.end(), worse);
  };

  for (const NodeScore& seed : seeds) {
    if (visited.insert(seed.node)) offer(seed.node, seed.score);
  }
  uint32_t fresh[kMaxNeighbors];
  float fresh_scores[kMaxNeighbors];
  while (!frontier.empty()) {
    std::pop_heap(frontier.begin(), frontier.end(), worse);
    const Reached next = frontier.back();
    frontier.pop_back();
    // Every node left is worse still: none is among the best near_size any more.
    if (near.size() >= near_size && near.front().rank > next.rank) break;
    size_t count = 0;
    for (uint32_t x : graph.links(next.node)) {
      if (x < n && count < kMaxNeighbors && visited.insert(x)) fresh[count++] = x;
    }
    if (count == 0) continue;
    // The best node left is the likeliest next to expand: its links are fetched while this
    // batch is scored (its rows are not: a wrong guess would cost more than a right one saves).
    if (!frontier.empty()) graph.prefetch_links(frontier.front().node);
    score_batch(static_cast<const uint32_t*>(fresh), count, static_cast<float*>(fresh_scores));
    for (size_t k = 0; k < count; ++k) offer(fresh[k], fresh_scores[k]);
  }
  const size_t answered = std::min(top_k, pool.size());
  std::partial_sort(pool.begin(), pool.begin() + static_cast<std::ptrdiff_t>(answered), pool.end(), better);
  std::vector<WalkEntry> answer;
  answer.reserve(answered);
  for (size_t k = 0; k < answered; ++k) {
    const Reached& e = pool[k];
    answer.push_back({static_cast<uint32_t>(e.rank >> 32), UINT32_MAX - static_cast<uint32_t>(e.rank), e.node, e.score});
  }
  return answer;
}

// Adds to `seeds` (distinct, best first) the kNavHubSeeds best scored of the aid's hubs (the
// lower node first among equal scores) that are not among them; the result stays best first,
// equal scores in the order they came.
template <class ScoreBatch>
void add_hub_seeds(const NavAid& aid, ScoreBatch&& score_batch, std::vector<NodeScore>& seeds) {
  std::array<NodeScore, kHubs> scored;
  const size_t count = std::min(aid.hubs.size(), kHubs);
  float scores[kNavScanMembers];
  for (size_t first = 0; first < count; first += kNavScanMembers) {
    const size_t chunk = std::min(kNavScanMembers, count - first);
    score_batch(aid.hubs.data() + first, chunk, static_cast<float*>(scores));
    for (size_t k = 0; k < chunk; ++k) scored[first + k] = {aid.hubs[first + k], scores[k]};
  }
  const size_t keep = std::min(kNavHubSeeds, count);
  std::partial_sort(scored.begin(), scored.begin() + keep, scored.begin() + count, nearer_first);
  const size_t own = seeds.size();
  for (size_t k = 0; k < keep; ++k) {
    const auto is_hub = [&](const NodeScore& seed) { return seed.node == scored[k].node; };
    if (std::none_of(seeds.begin(), seeds.begin() + static_cast<std::ptrdiff_t>(own), is_hub)) seeds.push_back(scored[k]);
  }
  std::stable_sort(seeds.begin(), seeds.end(), [](const NodeScore& a, const NodeScore& b) {
    return descending_key(a.score) > descending_key(b.score);
  });
}

// Where a descent through an aid's levels for one query ends on level `to`: the last level
// scored whole and its best `top_carry` kept, then over each level above `to` a walk of `breadth`
// expansions from the best `carry` of the level above, those carried down to the level below.
// Answers positions in level `to`, best first. score_members(level, positions, count, out)
// scores members of a level (at most kNavScanMembers at a time). The levels above `to` must be
// linked.
static_assert(kNavMaxLinks <= kNavScanMembers);  // a level's walk scores one member's links at a time
template <class ScoreMembers>
std::vector<NodeScore> descend_levels(const NavAid& aid, size_t to, size_t carry, size_t top_carry, size_t breadth,
                                      ScoreMembers&& score_members) {
  const size_t last = aid.levels.size() - 1;
  const NavLevel& top = aid.levels[last];
  std::vector<NodeScore> best(top.size());
  uint32_t positions[kNavScanMembers];
  float scores[kNavScanMembers];
  for (size_t first = 0; first < top.size(); first += kNavScanMembers) {
    const size_t count = std::min(kNavScanMembers, top.size() - first);
    for (size_t k = 0; k < count; ++k) positions[k] = static_cast<uint32_t>(first + k);
    score_members(top, static_cast<const uint32_t*>(positions), count, static_cast<float*>(scores));
    for (size_t k = 0; k < count; ++k) best[first + k] = {positions[k], scores[k]};
  }
  const size_t keep = std::min(top.size(), top_carry);
  std::partial_sort(best.begin(), best.begin() + static_cast<std::ptrdiff_t>(keep), best.end(), nearer_first);
  best.resize(keep);
  for (size_t l = last; l > to; --l) {
    const NavLevel& above = aid.levels[l];
    const NavLevel& level = aid.levels[l - 1];
    for (NodeScore& b : best) b.node = static_cast<uint32_t>(level.position(above.nodes[b.node]));
    if (l - 1 == to) break;
    const std::vector<WalkEntry> found =
        walk_from(level, std::span<const NodeScore>(best), carry, breadth,
                  [&](const uint32_t* at, size_t count, float* out) { score_members(level, at, count, out); });
    best.clear();
    append_node_scores(found, best);
  }
  return best;
}

// Where the graph's aid leads for the scorer's query: a descent (descend_levels) carrying the
// best kNavCarry of each level over walks of kNavLevelBreadth expansions, then a walk of
// kNavSeedBreadth expansions over the first level. Its best kNavSeeds members (of the last level
// scored whole when it is the only one), and the best hubs of an aid that lists them
// (add_hub_seeds), best first, are the seeds a walk of the graph starts from. `aid` must have a
// level and fit the graph it is used with.
template <class ScoreBatch>
std::vector<NodeScore> nav_seeds(const NavAid& aid, ScoreBatch&& score_batch) {
  uint32_t nodes[kNavScanMembers];
  const auto score_members = [&](const NavLevel& level, const uint32_t* at, size_t count, float* out) {
    for (size_t k = 0; k < count; ++k) nodes[k] = level.nodes[at[k]];
    score_batch(static_cast<const uint32_t*>(nodes), count, out);
  };
  const bool one_level = aid.levels.size() == 1;
  std::vector<NodeScore> best =
      descend_levels(aid, 0, kNavCarry, one_level ? kNavSeeds : kNavCarry, kNavLevelBreadth, score_members);
  const NavLevel& first = aid.levels.front();
  if (!one_level) {
    const std::vector<WalkEntry> found =
        walk_from(first, std::span<const NodeScore>(best), kNavSeeds, kNavSeedBreadth,
                  [&](const uint32_t* at, size_t count, float* out) { score_members(first, at, count, out); });
    best.clear();
    append_node_scores(found, best);
  }
  for (NodeScore& b : best) b.node = first.nodes[b.node];
  if (!aid.hubs.empty()) add_hub_seeds(aid, score_batch, best);
  return best;
}

// The walk of a graph's searches: from the seeds its aid finds (from the stored entry when it
// has no aid that fits it), a settling walk of breadth max(ef_search(), breadth); see
// settling_walk for the answer. A graph whose link arrays do not fit its node count answers
// nothing, so a graph that skipped its structural check is never read outside its lists.
template <class ScoreBatch>
std::vector<WalkEntry> best_first_walk(const HnswIndex& graph, size_t top_k, size_t breadth,
                                       ScoreBatch&& score_batch) {
  const size_t n = graph.ids.size();
  if (n == 0 || top_k == 0 || graph.entry >= n || graph.link_counts.size() != n || graph.width == 0 ||
      graph.width > kMaxNeighbors || graph.link_slots.size() != n * graph.width) {
    return {};
  }
  std::vector<NodeScore> seeds;
  if (graph.nav.fits(n)) {
    seeds = nav_seeds(graph.nav, score_batch);
  } else {
    NodeScore entry{static_cast<uint32_t>(graph.entry), 0.0f};
    score_batch(&entry.node, 1, &entry.score);
    seeds.push_back(entry);
  }
  return settling_walk(graph, seeds, top_k, std::max(ef_search(), breadth), score_batch);
}

}  // namespace nyvalo::index::dense
