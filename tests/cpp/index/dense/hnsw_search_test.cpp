#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "index/dense/graph_test_util.h"
#include "index/dense/graph_walk.h"
#include "index/dense/hnsw_index.h"
#include "index/dense/hnsw_reference.h"
#include "simd/build_dot.h"
#include "simd/kernels_scalar.h"

using nyvalo::index::dense::HnswIndex;
using namespace nyvalo::dense_test;
namespace reference = nyvalo::index::dense::reference;

TEST(HnswSearch, EfSearchParsing) {
  struct Case {
    const char* value;
    size_t expect;
  };
  for (const Case c : {Case{nullptr, 64}, Case{"1", 1}, Case{"0", 1}, Case{"+8", 8},
                       Case{"-1", 64}, Case{" 8", 64}, Case{"8 ", 64}, Case{"8a", 64},
                       Case{"", 64}, Case{"+", 64}, Case{"-", 64}, Case{"200", 200},
                       Case{"18446744073709551615", 18446744073709551615ull},
                       Case{"18446744073709551616", 64}, Case{"\xff", 64}}) {
    EfScope scope(c.value);
    EXPECT_EQ(nyvalo::index::dense::ef_search(), c.expect) << (c.value ? c.value : "unset");
  }
}

TEST(HnswSearch, BreadthAndRefusals) {
  std::mt19937 rng(17);
  Vectors vectors(1000, std::vector<float>(8));
  for (auto& v : vectors) {
    for (float& x : v) x = std::uniform_real_distribution<float>(-1, 1)(rng);
  }
  auto graph = HnswIndex::build(iota_ids(1000), vectors);
  ASSERT_TRUE(graph);
  const std::vector<float> query(8, 0.25f);
  {
    EfScope scope(nullptr);
    EXPECT_EQ(graph->search(query, 10).size(), 10u);
    // A search for more results than the breadth widens its walk instead of stopping at 64.
    EXPECT_EQ(graph->search(query, 100).size(), 100u);
    EXPECT_TRUE(graph->search(query, 0).empty());
    EXPECT_TRUE(graph->search(std::vector<float>(9, 0.25f), 10).empty());
    EXPECT_TRUE(graph->search(std::vector<float>(7, 0.25f), 10).empty());
  }
  {
    EfScope scope("1");
    expect_climb_answer(*graph, query);
    EXPECT_EQ(graph->search(query, 10).size(), 10u);
    // A walk narrower than its answer fills the answer from every node it scored, best first;
    // a breadth of at least the answer is the plain search.
    const auto spares = graph->search(query, 60, 20);
    ASSERT_EQ(spares.size(), 60u);
    EXPECT_TRUE(std::is_sorted(spares.scores.begin(), spares.scores.end(), std::greater<float>()));
    const auto plain = graph->search(query, 60);
    const auto wide = graph->search(query, 60, 60);
    EXPECT_EQ(wide.ids, plain.ids);
    EXPECT_EQ(wide.scores, plain.scores);
  }
  EXPECT_TRUE(HnswIndex{}.search({}, 3).empty());
  EXPECT_TRUE(HnswIndex{}.search_with(3, [](size_t) { return 1.0f; }).empty());
}

// The heap walk must return exactly what the re-sorting walk returns (both from the entry), for
// walks as wide as their answer and narrower ones.
TEST(HnswSearch, FastSearchEqualsReference) {
  std::mt19937 rng(4321);
  for (bool with_nan : {false, true}) {
    const Vectors vectors = tricky_vectors(rng, 400, 5, with_nan);
    auto built = HnswIndex::build(iota_ids(400), vectors);
    ASSERT_TRUE(built);
    const std::optional<HnswIndex> graph = without_aid(*built);
    for (const char* ef : {"1", "7", "64", "5000"}) {
      EfScope scope(ef);
      for (int trial = 0; trial < 8; ++trial) {
        std::vector<float> query = tricky_vectors(rng, 1, 5, with_nan)[0];
        const size_t top_k = 1 + rng() % 120;
        const auto fast = graph->search(query, top_k);
        const auto slow = reference::search_hnsw(*graph, query, top_k, std::max<size_t>(std::stoul(ef), top_k));
        EXPECT_EQ(fast.ids, slow.ids) << "ef " << ef;
        ASSERT_EQ(fast.scores.size(), slow.scores.size());
        for (size_t k = 0; k < fast.scores.size(); ++k) {
          EXPECT_EQ(std::bit_cast<uint32_t>(fast.scores[k]), std::bit_cast<uint32_t>(slow.scores[k]));
        }
        // A narrower walk, its answer filled from every node it scored.
        const size_t breadth = 1 + rng() % top_k;
        const auto narrow = graph->search(query, top_k, breadth);
        const auto narrow_slow = reference::search_hnsw(*graph, query, top_k, std::max<size_t>(std::stoul(ef), breadth));
        EXPECT_EQ(narrow.ids, narrow_slow.ids) << "ef " << ef << " breadth " << breadth;
        // Given the similarity the search steers by, search_with walks the same way and finds the
        // same nodes (ordered by that similarity, not by the exact scores).
        const auto with = graph->search_with(top_k, [&](size_t node) {
          const float* row = graph->vector(node).data();
          float score = 0;
          nyvalo::simd::build_dot::dot_rows_scalar(query.data(), &row, 1, query.size(), &score);
          return score;
        });
        std::vector<uint64_t> with_ids = with.ids, fast_ids = fast.ids;
        std::ranges::sort(with_ids);
        std::ranges::sort(fast_ids);
        EXPECT_EQ(with_ids, fast_ids);
      }
    }
  }
}

TEST(HnswSearch, SearchWithScoresMinusInfinityLast) {
  std::mt19937 rng(8);
  const Vectors vectors = tricky_vectors(rng, 50, 3, false);
  auto graph = HnswIndex::build(iota_ids(50, 0), vectors);
  EfScope scope("1000");
  const auto out = graph->search_with(50, [](size_t node) {
    return node % 2 ? -std::numeric_limits<float>::infinity() : static_cast<float>(node);
  });
  ASSERT_EQ(out.size(), 50u);
  EXPECT_EQ(out.ids[0], 48u);
  EXPECT_EQ(out.scores[24], 0.0f);
  for (size_t k = 25; k < 50; ++k) EXPECT_EQ(out.scores[k], -std::numeric_limits<float>::infinity());
}

TEST(HnswGraph, StructuralCheckRefusesUnsafeGraphs) {
  auto graph = HnswIndex::build(iota_ids(5), {one(1), one(2), one(3), one(4), one(5)});
  ASSERT_TRUE(graph);
  EXPECT_TRUE(nyvalo::index::dense::check_graph(*graph));
  HnswIndex bad_entry = *graph;
  bad_entry.entry = 5;
  HnswIndex bad_neighbor = *graph;
  bad_neighbor.link_slots[2 * bad_neighbor.width + bad_neighbor.link_counts[2]++] = 5;
  HnswIndex short_lists = *graph;
  short_lists.link_counts.pop_back();
  HnswIndex short_vector = *graph;
  short_vector.rows.pop_back();
  HnswIndex empty;
  for (const HnswIndex* g : {&bad_entry, &bad_neighbor, &short_lists, &short_vector, &empty}) {
    EXPECT_FALSE(nyvalo::index::dense::check_graph(*g));
    EXPECT_LE(g->search(std::vector<float>{1.0f}, 3).size(), 3u);  // never reads outside
  }
}

// Recall floor of the walk at the default breadth on structured data: unit vectors near a
// 24-dimensional subspace of 48 dimensions (recall@10 against the exact top 10 measured 0.9675).
// A change of layout or walk must not lower it.
TEST(HnswSearch, RecallFloorOnStructuredData) {
  constexpr size_t kNodes = 5000, kQueries = 200, kDim = 48, kLatent = 24, kTop = 10;
  std::mt19937_64 rng(2024);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  Vectors basis(kLatent, std::vector<float>(kDim));
  for (auto& row : basis) {
    for (float& x : row) x = normal(rng);
  }
  Vectors vectors(kNodes + kQueries, std::vector<float>(kDim));
  std::vector<float> latent(kLatent);
  for (auto& v : vectors) {
    for (float& z : latent) z = normal(rng);
    float norm2 = 0.0f;
    for (size_t d = 0; d < kDim; ++d) {
      v[d] = 0.1f * normal(rng);
      for (size_t l = 0; l < kLatent; ++l) v[d] += basis[l][d] * latent[l];
      norm2 += v[d] * v[d];
    }
    for (float& x : v) x /= std::sqrt(norm2);
  }
  const Vectors queries(vectors.begin() + kNodes, vectors.end());
  vectors.resize(kNodes);
  auto graph = HnswIndex::build(iota_ids(kNodes, 0), vectors);
  ASSERT_TRUE(graph);
  EfScope scope(nullptr);
  size_t hits = 0;
  std::vector<std::pair<float, uint64_t>> exact(kNodes);
  for (const auto& q : queries) {
    for (size_t i = 0; i < kNodes; ++i) {
      exact[i] = {nyvalo::simd::kernels::scalar::dot_f32(q, vectors[i]), i};
    }
    std::partial_sort(exact.begin(), exact.begin() + kTop, exact.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    const auto found = graph->search(q, kTop);
    for (size_t k = 0; k < kTop; ++k) {
      hits += static_cast<size_t>(std::count(found.ids.begin(), found.ids.end(), exact[k].second));
    }
  }
  EXPECT_GE(static_cast<double>(hits) / static_cast<double>(kQueries * kTop), 0.96);
}

namespace {

// A graph of random links for walk tests: size() and links(node), as the walks read them.
struct LinkGraph {
  std::vector<std::vector<uint32_t>> lists;
  size_t size() const { return lists.size(); }
  std::span<const uint32_t> links(size_t node) const { return lists[node]; }
};

// `n` nodes of up to kMaxNeighbors random links each, a few out of range; with `pieces`, none
// between the first and the second half of the nodes.
LinkGraph random_link_graph(std::mt19937& rng, size_t n, bool pieces) {
  LinkGraph graph;
  graph.lists.resize(n);
  for (size_t v = 0; v < n; ++v) {
    const size_t width = rng() % (nyvalo::index::dense::kMaxNeighbors + 1);
    for (size_t k = 0; k < width; ++k) {
      const uint32_t to = static_cast<uint32_t>(rng() % (n + 2));
      if (pieces && to < n && (to < n / 2) != (v < n / 2)) continue;
      graph.lists[v].push_back(to);
    }
  }
  return graph;
}

// A score per node: random, or with `ties` a few values only.
std::vector<float> random_scores(std::mt19937& rng, size_t n, bool ties) {
  std::vector<float> scores(n);
  for (float& s : scores) s = ties ? static_cast<float>(rng() % 5) : std::uniform_real_distribution<float>(-1, 1)(rng);
  return scores;
}

// A random graph for a walk test, the scores of its nodes (also as score_batch(nodes, count, out),
// as the walks score), the seeds (the first node, the last and the first again: a repeated seed
// is skipped) and what the case is, for messages.
struct WalkCase {
  LinkGraph graph;
  std::vector<float> scores;
  std::vector<nyvalo::index::dense::NodeScore> seeds;
  std::string shape;

  void operator()(const uint32_t* nodes, size_t count, float* out) const {
    for (size_t k = 0; k < count; ++k) out[k] = scores[nodes[k]];
  }
};

// Runs check(walk_case) over random graphs of each of `sizes` nodes, with and without ties among
// the scores, in one piece and in two.
template <class Check>
void for_each_walk_case(std::mt19937& rng, std::initializer_list<size_t> sizes, Check&& check) {
  for (const size_t n : sizes) {
    for (const bool ties : {false, true}) {
      for (const bool pieces : {false, true}) {
        WalkCase c{random_link_graph(rng, n, pieces), random_scores(rng, n, ties), {}, {}};
        c.seeds = {{0, c.scores[0]}, {static_cast<uint32_t>(n - 1), c.scores[n - 1]}, {0, c.scores[0]}};
        c.shape = "n=" + std::to_string(n) + " ties=" + std::to_string(ties) + " pieces=" + std::to_string(pieces);
        check(static_cast<const WalkCase&>(c));
      }
    }
  }
}

// The settling walk as first written: every scored node kept, all of them sorted again (larger
// score, then earlier reached, first) before each expansion of the best not expanded among the
// first `breadth`. Answers every scored node in that order.
std::vector<nyvalo::index::dense::WalkEntry> plain_settling_walk(const LinkGraph& graph,
                                                                 std::span<const nyvalo::index::dense::NodeScore> seeds,
                                                                 size_t breadth, const std::vector<float>& scores) {
  using nyvalo::index::dense::descending_key;
  struct Seen {
    nyvalo::index::dense::WalkEntry entry;
    bool expanded;
  };
  std::vector<bool> visited(graph.size());
  std::vector<Seen> seen;
  const auto reach = [&](uint32_t node, float score) {
    if (node >= graph.size() || visited[node]) return;
    visited[node] = true;
    seen.push_back({{descending_key(score), seen.size(), node, score}, false});
  };
  for (const auto& seed : seeds) reach(seed.node, seed.score);
  const auto before = [](const Seen& a, const Seen& b) {
    return a.entry.key != b.entry.key ? a.entry.key > b.entry.key : a.entry.order < b.entry.order;
  };
  while (true) {
    std::sort(seen.begin(), seen.end(), before);
    const auto near_end = seen.begin() + static_cast<std::ptrdiff_t>(std::min(std::max<size_t>(breadth, 1), seen.size()));
    const auto next = std::find_if(seen.begin(), near_end, [](const Seen& s) { return !s.expanded; });
    if (next == near_end) break;
    next->expanded = true;
    for (uint32_t x : graph.links(next->entry.node)) reach(x, x < scores.size() ? scores[x] : 0.0f);
  }
  std::vector<nyvalo::index::dense::WalkEntry> answer;
  for (const Seen& s : seen) answer.push_back(s.entry);
  return answer;
}

// The walk as first written: every scored node kept on the frontier, reached nodes in a set.
std::vector<nyvalo::index::dense::WalkEntry> unpruned_walk(const LinkGraph& graph,
                                                           std::span<const nyvalo::index::dense::NodeScore> seeds,
                                                           size_t top_k, size_t expansions,
                                                           const std::vector<float>& scores) {
  using nyvalo::index::dense::WalkEntry;
  using nyvalo::index::dense::descending_key;
  const size_t ef = std::max<size_t>(expansions, 1);
  const auto heap_less = [](const WalkEntry& a, const WalkEntry& b) {
    return a.key != b.key ? a.key < b.key : a.order > b.order;
  };
  std::vector<bool> visited(graph.size());
  std::vector<WalkEntry> frontier, expanded;
  uint64_t order = 0;
  for (const auto& seed : seeds) {
    if (visited[seed.node]) continue;
    visited[seed.node] = true;
    frontier.push_back({descending_key(seed.score), order++, seed.node, seed.score});
    std::push_heap(frontier.begin(), frontier.end(), heap_less);
  }
  while (!frontier.empty()) {
    std::pop_heap(frontier.begin(), frontier.end(), heap_less);
    expanded.push_back(frontier.back());
    frontier.pop_back();
    for (uint32_t x : graph.links(expanded.back().node)) {
      if (x >= graph.size() || visited[x]) continue;
      visited[x] = true;
      frontier.push_back({descending_key(scores[x]), order++, x, scores[x]});
      std::push_heap(frontier.begin(), frontier.end(), heap_less);
    }
    if (expanded.size() >= ef) break;
  }
  if (expanded.size() < top_k && !frontier.empty()) {
    const uint64_t count = expanded.size();
    for (uint64_t i = 0; i < count; ++i) expanded[i].order = i;
    for (WalkEntry& e : frontier) e.order += count;
    expanded.insert(expanded.end(), frontier.begin(), frontier.end());
    std::sort(expanded.begin(), expanded.end(),
              [](const WalkEntry& a, const WalkEntry& b) { return a.key != b.key ? a.key > b.key : a.order < b.order; });
  } else {
    std::stable_sort(expanded.begin(), expanded.end(), [](const WalkEntry& a, const WalkEntry& b) { return a.key > b.key; });
  }
  expanded.resize(std::min(top_k, expanded.size()));
  return expanded;
}

}  // namespace

// The walk answers what a walk keeping every scored node on its frontier answers, entry for
// entry (node, score, tie order): asked for fewer or more results than its breadth, with a
// breadth beyond the graph, on scores full of ties, on a graph falling apart in pieces, and when
// a walk runs inside another walk's scoring on the same thread.
TEST(HnswSearch, WalkAnswersAsAnUnprunedWalk) {
  namespace dense = nyvalo::index::dense;
  std::mt19937 rng(29);
  for_each_walk_case(rng, {1, 7, 300, 3000}, [](const WalkCase& c) {
    const auto& [graph, scores, seeds, shape] = c;
    const WalkCase& score_batch = c;
    for (const size_t ef : {1u, 4u, 64u, 5000u}) {
      for (const size_t top_k : {1u, 10u, 100u, 4000u}) {
        const auto expect = unpruned_walk(graph, seeds, top_k, ef, scores);
        for (const bool nested : {false, true}) {
          std::optional<std::vector<dense::NodeScore>> inner;
          const auto scorer = [&](const uint32_t* nodes, size_t count, float* out) {
            if (nested && !inner) dense::walk_from(graph, seeds, top_k, ef, score_batch, inner.emplace());
            score_batch(nodes, count, out);
          };
          std::vector<dense::NodeScore> got;
          dense::walk_from(graph, seeds, top_k, ef, scorer, got);
          const std::string where = shape + " ef=" + std::to_string(ef) + " top_k=" + std::to_string(top_k) +
                                    " nested=" + std::to_string(nested);
          ASSERT_EQ(got.size(), expect.size()) << where;
          for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i].node, expect[i].node) << where << " at " << i;
            ASSERT_EQ(got[i].score, expect[i].score) << where << " at " << i;
          }
          if (inner) {
            ASSERT_EQ(inner->size(), expect.size()) << where;
            for (size_t i = 0; i < inner->size(); ++i) ASSERT_EQ((*inner)[i].node, expect[i].node) << where;
          }
        }
      }
    }
  });
}

// The settling walk answers what a walk keeping every scored node and sorting them all before
// each expansion answers, entry for entry (node, score, order key), asked for fewer or more
// results than its breadth (the answer filled from nodes it scored but never expanded), with a
// breadth beyond the graph, on scores full of ties, on a graph falling apart in pieces, and when
// a walk runs inside another walk's scoring on the same thread.
TEST(HnswSearch, SettlingWalkAnswersAsAPlainWalk) {
  namespace dense = nyvalo::index::dense;
  std::mt19937 rng(31);
  for_each_walk_case(rng, {1, 7, 300, 1000}, [](const WalkCase& c) {
    const auto& [graph, scores, seeds, shape] = c;
    const WalkCase& score_batch = c;
    for (const size_t breadth : {1u, 4u, 10u, 64u, 2000u}) {
      const auto every = plain_settling_walk(graph, seeds, breadth, scores);
      for (const size_t top_k : {1u, 10u, 50u, 4000u}) {
        for (const bool nested : {false, true}) {
          std::optional<std::vector<dense::WalkEntry>> inner;
          const auto scorer = [&](const uint32_t* nodes, size_t count, float* out) {
            if (nested && !inner) inner = dense::settling_walk(graph, seeds, top_k, breadth, score_batch);
            score_batch(nodes, count, out);
          };
          const auto got = dense::settling_walk(graph, seeds, top_k, breadth, scorer);
          const std::string where = shape + " breadth=" + std::to_string(breadth) + " top_k=" + std::to_string(top_k) +
                                    " nested=" + std::to_string(nested);
          ASSERT_EQ(got.size(), std::min(top_k, every.size())) << where;
          for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i].node, every[i].node) << where << " at " << i;
            ASSERT_EQ(got[i].key, every[i].key) << where << " at " << i;
            ASSERT_EQ(std::bit_cast<uint32_t>(got[i].score), std::bit_cast<uint32_t>(every[i].score)) << where;
          }
          if (inner) {
            ASSERT_EQ(inner->size(), got.size()) << where;
            for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ((*inner)[i].node, got[i].node) << where;
          }
        }
      }
    }
  });
}

// The best hubs join the seeds after every seed that scores as much (and after the hubs before
// them that do), the lower node first among hubs of equal score; a hub among the seeds already
// is not added again, wherever the hubs added before it moved it.
TEST(HnswSearch, HubSeedsJoinAfterTheSeedsThatScoreAsMuch) {
  namespace dense = nyvalo::index::dense;
  const std::vector<float> scores = {0, 0.5f, 0.9f, 0.2f, 0.5f, 0.1f};  // per node; hubs 1 to 5
  dense::NavAid aid;
  aid.hubs = {1, 2, 3, 4, 5};
  const auto score_batch = [&](const uint32_t* nodes, size_t count, float* out) {
    for (size_t k = 0; k < count; ++k) out[k] = scores[nodes[k]];
  };
  std::vector<dense::NodeScore> seeds = {{10, 0.9f}, {11, 0.5f}, {12, 0.5f}, {3, 0.2f}};
  dense::add_hub_seeds(aid, score_batch, seeds);
  const std::vector<std::pair<uint32_t, float>> expect = {{10, 0.9f}, {2, 0.9f}, {11, 0.5f}, {12, 0.5f},
                                                           {1, 0.5f},  {4, 0.5f}, {3, 0.2f}};
  ASSERT_EQ(seeds.size(), expect.size());
  for (size_t i = 0; i < seeds.size(); ++i) {
    EXPECT_EQ(seeds[i].node, expect[i].first) << "at " << i;
    EXPECT_EQ(seeds[i].score, expect[i].second) << "at " << i;
  }
}
