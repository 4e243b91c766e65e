// The best-first walk over a proximity graph, shared by the exact search of the graph and the
// coded (TurboQuant) search: the scorer is the only thing that differs.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/thread_scratch.h"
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

// Best first: the larger score, then the lower node.
inline bool nearer_first(const NodeScore& a, const NodeScore& b) {
  const uint32_t ka = descending_key(a.score);
  const uint32_t kb = descending_key(b.score);
  return ka != kb ? ka > kb : a.node < b.node;
}

// A node a walk scored, as one number larger for the better: the score's order key above, the
// reach order reversed below (a walk reaches fewer than 2^32 nodes), so the better of two equal
// scores is the one reached first.
inline uint64_t walk_rank(float score, uint32_t reached) {
  return uint64_t{descending_key(score)} << 32 | (UINT32_MAX - reached);
}
inline uint32_t rank_reach(uint64_t rank) { return UINT32_MAX - static_cast<uint32_t>(rank); }

// Where `rank` goes among `size` distinct ranks best first: the count of those better. Halves the
// range a fixed number of times for a size, choosing a half without a branch (a walk's ranks
// fall anywhere, so a branch on them is mispredicted one time in two).
inline size_t rank_position(const uint64_t* ranks, size_t size, uint64_t rank) {
  if (size == 0) return 0;
  const uint64_t* base = ranks;
  while (size > 1) {
    const size_t half = size / 2;
    base += base[half] > rank ? half : 0;
    size -= half;
  }
  return static_cast<size_t>(base - ranks) + (*base > rank ? 1 : 0);
}

// The bookkeeping of one walk (walk_nodes), kept per thread (ThreadScratch).
struct WalkBuffers {
  std::vector<uint64_t> best;        // ranks of the best nodes scored, best first
  std::vector<NodeScore> reached;    // per node scored, in reach order
  std::vector<uint8_t> expanded;     // per node scored, in reach order: 1 once expanded
  std::vector<uint64_t> expansions;  // ranks of the expanded nodes, in expansion order

  // A walk of a very large breadth leaves nothing behind for the small ones that follow.
  void trim() {
    if (reached.capacity() > kKeptEntries || best.capacity() > kKeptEntries) *this = WalkBuffers{};
  }
  static constexpr size_t kKeptEntries = size_t{1} << 16;
};

// The walk both walks below are: from the seeds (scored already, reached in the order given,
// repeated ones skipped), keeps in b.best the ranks of the best `kept` nodes scored so far and
// expands the best among its first `window` (window <= kept) not expanded yet, until
// `max_expansions` are expanded or none is left. An expansion scores the unvisited neighbours of
// the node (links out of range skipped) as one batch by score_batch(nodes, count, out), nodes
// given as uint32_t, while the links of the next node to expand, as things stand, are fetched
// (for a graph with prefetch_links(node)). `expected` is about how many nodes it reaches.
//
// Walks written with a frontier heap of the nodes not expanded yet (every node scored among the
// best `window` so far goes on it, the best is expanded while it is still among them, or, for
// the fixed expansion count, while expansions are left) expand the same nodes in the same order:
// a node put on such a frontier that is no longer among the best `window` has `window` better
// ones scored, and these are on the frontier or expanded, so it is taken only once every node
// still among the best `window` is expanded, which is where this walk stops (with the fixed
// count and window = kept >= max_expansions such a node is never taken: each expansion left takes
// a better one). Hence no frontier: `open` is the first position of b.best that can hold a node
// not expanded (all before it are), and the next expansion is the first such from there on.
template <class Graph, class ScoreBatch>
void walk_nodes(const Graph& graph, std::span<const NodeScore> seeds, size_t kept, size_t window,
                size_t max_expansions, size_t expected, ScoreBatch& score_batch, WalkBuffers& b) {
  const size_t n = graph.size();
  b.best.clear();
  b.reached.clear();
  b.expanded.clear();
  b.expansions.clear();
  VisitedSet visited(n, expected);
  size_t open = 0;
  const auto offer = [&](uint32_t node, float score) [[gnu::always_inline]] {
    const uint64_t rank = walk_rank(score, static_cast<uint32_t>(b.reached.size()));
    b.reached.push_back({node, score});
    b.expanded.push_back(0);
    size_t size = b.best.size();
    if (size == kept) {
      if (rank < b.best.back()) return;
      --size;  // the worst drops out
    } else {
      b.best.push_back(0);
    }
    uint64_t* const first = b.best.data();
    const size_t at = rank_position(first, size, rank);
    std::move_backward(first + at, first + size, first + size + 1);
    first[at] = rank;
    open = std::min(open, at);
  };
  // The first position from `from` on whose node is not expanded, or `end`.
  const auto unexpanded = [&](size_t from, size_t end) {
    while (from < end && b.expanded[rank_reach(b.best[from])] != 0) ++from;
    return from;
  };

  for (const NodeScore& seed : seeds) {
    if (visited.insert(seed.node)) offer(seed.node, seed.score);
  }
  uint32_t fresh[kMaxNeighbors];
  float fresh_scores[kMaxNeighbors];
  while (b.expansions.size() < max_expansions) {
    const size_t end = std::min(b.best.size(), window);
    open = unexpanded(open, end);
    if (open == end) break;
    const uint64_t next = b.best[open++];
    b.expanded[rank_reach(next)] = 1;
    b.expansions.push_back(next);
    size_t count = 0;
    for (uint32_t x : graph.links(b.reached[rank_reach(next)].node)) {
      if (x < n && count < kMaxNeighbors && visited.insert(x)) fresh[count++] = x;
    }
    if (count == 0) continue;
    // The best node left is the likeliest next to expand: its links are fetched while this
    // batch is scored (its rows are not: a wrong guess would cost more than a right one saves).
    if constexpr (requires { graph.prefetch_links(size_t{0}); }) {
      const size_t after = unexpanded(open, end);
      if (after < end) graph.prefetch_links(b.reached[rank_reach(b.best[after])].node);
    }
    score_batch(static_cast<const uint32_t*>(fresh), count, static_cast<float*>(fresh_scores));
    for (size_t k = 0; k < count; ++k) offer(fresh[k], fresh_scores[k]);
  }
}

// The start finder's walk, of a fixed number of expansions: walks `graph` (any type with size()
// and links(node)) from the seeds (scored already, visited in the order given), always
// expanding the best reached node (the earliest reached among equal scores), until
// `expansions` nodes are expanded or nothing is left; the unvisited neighbours of each expanded
// node are scored as one batch by score_batch(nodes, count, out), nodes given as uint32_t.
// Appends to `out` (not `seeds`) the best top_k entries, best first: of the expanded nodes when
// they are at least top_k (equal scores in expansion order), else of every scored node (expanded
// ones first among equal scores, then the rest in the order they were reached), so a walk asked
// for more results than its breadth still fills its answer. Links out of range are skipped; seeds
// must be below size().
//
// Of the nodes scored, only the best max(expansions, top_k) can be expanded or answered: one
// reached after that many better ones has a better one to expand in its place each time, and
// top_k better to answer. Among equal scores the expansion order is the reach order (the earlier
// reached is expanded first once both are reached), and every node expanded while fewer than
// top_k are is among the best, so both answers are the rank order (walk_rank).
template <class Graph, class ScoreBatch>
void walk_from(const Graph& graph, std::span<const NodeScore> seeds, size_t top_k, size_t expansions,
               ScoreBatch&& score_batch, std::vector<NodeScore>& out) {
  const size_t n = graph.size();
  if (n == 0 || top_k == 0 || seeds.empty()) return;
  const size_t ef = std::max<size_t>(expansions, 1);
  const size_t kept = std::max(ef, top_k);
  const size_t expected = std::min(n, ef > n ? n : ef * (kMaxNeighbors + 1) + seeds.size());
  const base::ThreadScratch<WalkBuffers> scratch;
  WalkBuffers& b = *scratch;
  walk_nodes(graph, seeds, kept, kept, ef, expected, score_batch, b);
  std::vector<uint64_t>& answer = b.expansions.size() >= top_k ? b.expansions : b.best;
  const size_t answered = std::min(top_k, answer.size());
  if (&answer == &b.expansions) {
    std::partial_sort(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(answered), answer.end(),
                      std::greater<>());
  }
  for (size_t k = 0; k < answered; ++k) out.push_back(b.reached[rank_reach(answer[k])]);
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
  const base::ThreadScratch<WalkBuffers> scratch;
  WalkBuffers& b = *scratch;
  walk_nodes(graph, seeds, kept, near_size, SIZE_MAX, std::min(n, near_size * (kMaxNeighbors + 1) + seeds.size()),
             score_batch, b);
  const size_t answered = std::min(top_k, b.best.size());
  std::vector<WalkEntry> answer;
  answer.reserve(answered);
  for (size_t k = 0; k < answered; ++k) {
    const uint64_t rank = b.best[k];
    const NodeScore& e = b.reached[rank_reach(rank)];
    answer.push_back({static_cast<uint32_t>(rank >> 32), rank_reach(rank), e.node, e.score});
  }
  return answer;
}

// Adds to `seeds` (distinct, best first) the kNavHubSeeds best scored of the aid's hubs (the
// lower node first among equal scores) that are not among them; the result stays best first,
// equal scores in the order they came: each hub goes in after the seeds that score as much.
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
  for (size_t k = 0; k < keep; ++k) {
    // The hubs are distinct: one among the seeds is one of the seeds given.
    const auto is_hub = [&](const NodeScore& seed) { return seed.node == scored[k].node; };
    if (std::any_of(seeds.begin(), seeds.end(), is_hub)) continue;
    const uint32_t key = descending_key(scored[k].score);
    seeds.insert(std::find_if(seeds.begin(), seeds.end(),
                              [&](const NodeScore& seed) { return descending_key(seed.score) < key; }),
                 scored[k]);
  }
}

// A list of nodes with their scores kept per thread (ThreadScratch), of a kind per use so that
// uses that hold one each at once both keep theirs.
template <int Use>
struct NodeScoreList {
  std::vector<NodeScore> list;
  void trim() {}  // a few dozen entries
};
using DescentSpare = NodeScoreList<0>;  // descend_levels: the list a level's walk answers into
using CarriedSeeds = NodeScoreList<1>;  // nav_seeds: what a descent carries to the first level
using WalkSeeds = NodeScoreList<2>;     // best_first_walk: the seeds of its settling walk

// Where a descent through an aid's levels for one query ends on level `to`: the last level
// scored whole and its best `top_carry` kept, then over each level above `to` a walk of `breadth`
// expansions from the best `carry` of the level above, those carried down to the level below.
// Sets `best` to positions in level `to`, best first. score_members(level, positions, count,
// out) scores members of a level (at most kNavScanMembers at a time). The levels above `to` must
// be linked.
static_assert(kNavMaxLinks <= kNavScanMembers);  // a level's walk scores one member's links at a time
template <class ScoreMembers>
void descend_levels(const NavAid& aid, size_t to, size_t carry, size_t top_carry, size_t breadth,
                    ScoreMembers&& score_members, std::vector<NodeScore>& best) {
  const size_t last = aid.levels.size() - 1;
  const NavLevel& top = aid.levels[last];
  best.resize(top.size());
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
  const base::ThreadScratch<DescentSpare> spare;
  for (size_t l = last; l > to; --l) {
    const NavLevel& above = aid.levels[l];
    const NavLevel& level = aid.levels[l - 1];
    for (NodeScore& b : best) b.node = static_cast<uint32_t>(level.position(above.nodes[b.node]));
    if (l - 1 == to) break;
    spare->list.clear();
    walk_from(level, std::span<const NodeScore>(best), carry, breadth,
              [&](const uint32_t* at, size_t count, float* out) { score_members(level, at, count, out); }, spare->list);
    best.swap(spare->list);
  }
}

// Where the graph's aid leads for the scorer's query: a descent (descend_levels) carrying the
// best kNavCarry of each level over walks of kNavLevelBreadth expansions, then a walk of
// kNavSeedBreadth expansions over the first level. Its best kNavSeeds members (of the last level
// scored whole when it is the only one), and the best hubs of an aid that lists them
// (add_hub_seeds), best first, are the seeds a walk of the graph starts from: `seeds` is set to
// them. `aid` must have a level and fit the graph it is used with.
template <class ScoreBatch>
void nav_seeds(const NavAid& aid, ScoreBatch&& score_batch, std::vector<NodeScore>& seeds) {
  uint32_t nodes[kNavScanMembers];
  const auto score_members = [&](const NavLevel& level, const uint32_t* at, size_t count, float* out) {
    for (size_t k = 0; k < count; ++k) nodes[k] = level.nodes[at[k]];
    score_batch(static_cast<const uint32_t*>(nodes), count, out);
  };
  const bool one_level = aid.levels.size() == 1;
  const NavLevel& first = aid.levels.front();
  if (one_level) {
    descend_levels(aid, 0, kNavCarry, kNavSeeds, kNavLevelBreadth, score_members, seeds);
  } else {
    const base::ThreadScratch<CarriedSeeds> carried;
    descend_levels(aid, 0, kNavCarry, kNavCarry, kNavLevelBreadth, score_members, carried->list);
    seeds.clear();
    walk_from(first, std::span<const NodeScore>(carried->list), kNavSeeds, kNavSeedBreadth,
              [&](const uint32_t* at, size_t count, float* out) { score_members(first, at, count, out); }, seeds);
  }
  for (NodeScore& b : seeds) b.node = first.nodes[b.node];
  if (!aid.hubs.empty()) add_hub_seeds(aid, score_batch, seeds);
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
  const base::ThreadScratch<WalkSeeds> seeds;
  if (graph.nav.fits(n)) {
    nav_seeds(graph.nav, score_batch, seeds->list);
  } else {
    NodeScore entry{static_cast<uint32_t>(graph.entry), 0.0f};
    score_batch(&entry.node, 1, &entry.score);
    seeds->list.assign(1, entry);
  }
  return settling_walk(graph, std::span<const NodeScore>(seeds->list), top_k, std::max(ef_search(), breadth),
                       score_batch);
}

}  // namespace nyvalo::index::dense
