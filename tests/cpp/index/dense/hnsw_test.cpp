/*
 * Checks that HNSW graph construction and search give exact, repeatable results, mostly by
 * comparing the fast paths with the reference routines under heavy score ties and NaN values.
 * Build tests cover tiny graphs, the 16-slot list cap, bad input, and growing a graph from an
 * earlier prefix with build_from. Search tests set the breadth through the NYVALO_HNSW_EF_SEARCH
 * variable with EfScope and compare ids and score bits with the reference walk and with
 * search_with. Further tests check that damaged graphs are refused and that the diskann snapshot
 * path builds the same graph as a direct build.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "index/dense/diskann.h"
#include "index/dense/hnsw_index.h"
#include "index/dense/hnsw_reference.h"
#include "index/dense/vector_codec.h"
#include "simd/kernels_scalar.h"

using nyvalo::index::dense::HnswIndex;
namespace reference = nyvalo::index::dense::reference;
namespace diskann_codec = nyvalo::index::dense::diskann_codec;

namespace {

using Vectors = std::vector<std::vector<float>>;

// Sets NYVALO_HNSW_EF_SEARCH for one scope.
struct EfScope {
  // A null value unsets the variable, so ef_search falls back to its default of 64, as the parsing
  // cases show.
  explicit EfScope(const char* value) {
    if (value) setenv("NYVALO_HNSW_EF_SEARCH", value, 1);
    else unsetenv("NYVALO_HNSW_EF_SEARCH");
  }
  // Always unsets on exit, whatever was set before the scope, so each scope starts from a known
  // state.
  ~EfScope() { unsetenv("NYVALO_HNSW_EF_SEARCH"); }
};

// Ids are consecutive from base: iota_ids(3) gives 100, 101, 102. They are distinct, so a test can
// map any result id back to its node.
std::vector<uint64_t> iota_ids(size_t n, uint64_t base = 100) {
  std::vector<uint64_t> ids(n);
  for (size_t i = 0; i < n; ++i) ids[i] = base + i;
  return ids;
}

// Vectors with small integer values (many exact ties), negatives, duplicate rows and, when
// asked, an occasional NaN.
Vectors tricky_vectors(std::mt19937& rng, size_t n, size_t dim, bool with_nan) {
  Vectors out(n, std::vector<float>(dim));
  for (size_t i = 0; i < n; ++i) {
    // Requiring i > 2 leaves at least three rows to copy from; rng() % i picks one of rows 0..i-1.
    if (i > 2 && rng() % 7 == 0) {
      out[i] = out[rng() % i];  // duplicate of an earlier row
      continue;
    }
    // rng() % 7 gives 0..6, minus 3 gives -3..3, times 0.5 gives one of -1.5, -1, ..., 1.5, so
    // many dot products tie exactly.
    for (float& x : out[i]) x = static_cast<float>(static_cast<int>(rng() % 7) - 3) * 0.5f;
    // About one row in five gets one coordinate from [-1, 1), which breaks some ties.
    if (rng() % 5 == 0) out[i][rng() % dim] = std::uniform_real_distribution<float>(-1, 1)(rng);
    // About one row in 41 gets a NaN; a later duplicate of such a row carries the NaN too.
    if (with_nan && rng() % 41 == 0) out[i][0] = std::numeric_limits<float>::quiet_NaN();
  }
  return out;
}

std::vector<float> one(float x) { return {x}; }

// Graph equality with vectors compared by their bits (a NaN equals itself).
::testing::AssertionResult same_graph(const HnswIndex& a, const HnswIndex& b) {
  if (a.dim != b.dim || a.ids != b.ids || a.entry != b.entry) {
    return ::testing::AssertionFailure() << "dim, ids or entry differ";
  }
  if (a.neighbors != b.neighbors) return ::testing::AssertionFailure() << "neighbour lists differ";
  if (a.vectors.size() != b.vectors.size()) return ::testing::AssertionFailure() << "vector count";
  for (size_t k = 0; k < a.vectors.size(); ++k) {
    if (a.vectors[k].size() != b.vectors[k].size() ||
        std::memcmp(a.vectors[k].data(), b.vectors[k].data(), a.vectors[k].size() * 4) != 0) {
      return ::testing::AssertionFailure() << "vector " << k << " differs";
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace

TEST(HnswBuild, SmallGraphsFollowTheInsertionRules) {
  auto single = HnswIndex::build({42}, {{1.0f, 2.0f}});
  ASSERT_TRUE(single);
  EXPECT_EQ(single->neighbors, (std::vector<std::vector<size_t>>{{}}));
  EXPECT_EQ(single->entry, 0u);
  // Asking for 5 results from one node returns only that node.
  const auto hit = single->search(std::vector<float>{3.0f, 4.0f}, 5);
  EXPECT_EQ(hit.ids, std::vector<uint64_t>{42});
  // The score is the dot product: 1*3 + 2*4 = 11.
  EXPECT_EQ(hit.scores, std::vector<float>{11.0f});

  auto up = HnswIndex::build({1, 2}, {one(1), one(2)});
  ASSERT_TRUE(up);
  EXPECT_EQ(up->neighbors, (std::vector<std::vector<size_t>>{{1}, {0}}));
  // The entry depends on the vectors, not the order: it is the node holding 2 both here and in the
  // reversed build.
  EXPECT_EQ(up->entry, 1u);
  auto down = HnswIndex::build({1, 2}, {one(2), one(1)});
  EXPECT_EQ(down->entry, 0u);

  // Identical vectors: lists hold the lowest indices, the entry stays 0.
  auto same = HnswIndex::build(iota_ids(20), Vectors(20, {1.0f, -1.0f}));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->entry, 0u);
  // The last node's list is capped at 16 and, with every score tied, takes indices 0..15.
  EXPECT_EQ(same->neighbors[19], (std::vector<size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
  // Node 3: its own list, then reverse links kept in arrival order (every score ties).
  EXPECT_EQ(same->neighbors[3], (std::vector<size_t>{0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));

  // Up to 17 nodes every node lists all earlier nodes.
  std::mt19937 rng(5);
  // Seed 5 and the tricky generator give ties and duplicates even in this small graph.
  Vectors v17 = tricky_vectors(rng, 17, 4, false);
  auto g17 = HnswIndex::build(iota_ids(17), v17);
  // With 17 nodes every list ends up holding every other node: its own list (all earlier
  // nodes, best first) followed by the reverse links of all later nodes in order.
  for (size_t i = 0; i < 17; ++i) {
    const auto& list = g17->neighbors[i];
    ASSERT_EQ(list.size(), 16u);
    // The first i slots are the node's own list in score order; sorted, they must be exactly
    // 0..i-1.
    std::vector<size_t> own(list.begin(), list.begin() + i);
    std::sort(own.begin(), own.end());
    for (size_t k = 0; k < i; ++k) EXPECT_EQ(own[k], k);
    // The remaining 16 - i slots are reverse links from later nodes in arrival order: for node 5,
    // slots 5..15 hold 6..16.
    for (size_t k = i; k < 16; ++k) EXPECT_EQ(list[k], k + 1);
  }
  // The 18th node is the first to overflow lists; nothing exceeds 16.
  v17.push_back(v17[3]);
  // The appended copy of row 3 makes an 18th node that ties with node 3.
  auto g18 = HnswIndex::build(iota_ids(18), v17);
  for (const auto& list : g18->neighbors) EXPECT_LE(list.size(), 16u);
  EXPECT_EQ(g18->neighbors, reference::build_hnsw(iota_ids(18), v17)->neighbors);
}

TEST(HnswBuild, RefusesBadInput) {
  // Refused in turn: no input, three ids for two vectors, zero-length vectors, and rows of unequal
  // length.
  EXPECT_FALSE(HnswIndex::build({}, {}));
  EXPECT_FALSE(HnswIndex::build({1, 2, 3}, {one(1), one(2)}));
  EXPECT_FALSE(HnswIndex::build({1, 2}, {{}, {}}));
  EXPECT_FALSE(HnswIndex::build({1, 2, 3}, {{1, 2}, {1, 2}, {1}}));
}

// The fast build (blocked kernels, parallel forward lists, 16-slot top lists) must equal the
// literal reference construction exactly.
TEST(HnswBuild, FastBuildEqualsReference) {
  std::mt19937 rng(1234);
  struct Case {
    size_t n, dim;
    bool nan;
  };
  // The cases include the smallest graph (2 nodes), one-dimensional data with many ties (700 x 1),
  // and two sets with NaNs.
  for (const Case c : {Case{2, 1, false}, Case{18, 3, false}, Case{40, 8, false},
                       Case{300, 13, true}, Case{700, 1, false}, Case{600, 24, false},
                       Case{260, 5, true}}) {
    const Vectors vectors = tricky_vectors(rng, c.n, c.dim, c.nan);
    const auto ids = iota_ids(c.n);
    auto fast = HnswIndex::build(ids, vectors);
    auto slow = reference::build_hnsw(ids, vectors);
    ASSERT_TRUE(fast && slow);
    EXPECT_EQ(fast->neighbors, slow->neighbors) << "n " << c.n << " dim " << c.dim;
    EXPECT_EQ(fast->entry, slow->entry) << "n " << c.n << " dim " << c.dim;
    for (const auto& list : fast->neighbors) EXPECT_LE(list.size(), 16u);
  }
}

TEST(HnswBuild, IncrementalBuildEqualsFullBuild) {
  std::mt19937 rng(99);
  const size_t n = 420, dim = 6;
  const Vectors vectors = tricky_vectors(rng, n, dim, true);
  const auto ids = iota_ids(n);
  const auto full = HnswIndex::build(ids, vectors);
  ASSERT_TRUE(full);
  // A prefix of 1 node, of 17 (the last size where lists have not overflowed), middle sizes, and
  // 420 (the whole input) must all grow into the full build.
  for (size_t m : {1u, 17u, 129u, 300u, 419u, 420u}) {
    const auto prefix = HnswIndex::build(std::vector(ids.begin(), ids.begin() + m),
                                         Vectors(vectors.begin(), vectors.begin() + m));
    ASSERT_TRUE(prefix);
    const auto grown = HnswIndex::build_from(*prefix, ids, vectors);
    ASSERT_TRUE(grown);
    EXPECT_TRUE(same_graph(*grown, *full)) << "prefix " << m;
  }
  // A previous graph that is not an exact prefix is ignored: the result is still the full build.
  auto prefix = HnswIndex::build(std::vector(ids.begin(), ids.begin() + 200),
                                 Vectors(vectors.begin(), vectors.begin() + 200));
  HnswIndex changed_vector = *prefix;
  // Each copy differs from a true prefix in one way: a vector value, an id, or a neighbour index
  // past the graph.
  changed_vector.vectors[7][0] += 1.0f;
  HnswIndex changed_id = *prefix;
  changed_id.ids[3] = 1;
  HnswIndex broken = *prefix;
  broken.neighbors[5].push_back(9999);
  // The full 420-node graph is longer than the 300 rows asked for, so it cannot be their prefix
  // either.
  const HnswIndex* previous_graphs[] = {&changed_vector, &changed_id, &broken, &*full};
  for (const HnswIndex* previous : previous_graphs) {
    const auto rebuilt = HnswIndex::build_from(*previous, std::vector(ids.begin(), ids.begin() + 300),
                                               Vectors(vectors.begin(), vectors.begin() + 300));
    const auto expect = HnswIndex::build(std::vector(ids.begin(), ids.begin() + 300),
                                         Vectors(vectors.begin(), vectors.begin() + 300));
    EXPECT_TRUE(same_graph(*rebuilt, *expect));
  }
}

// Adding a few nodes to a larger graph splits the scoring by rows; ties across the split
// must still go to the lower node.
TEST(HnswBuild, IncrementalBuildAcrossRowSplitsKeepsTies) {
  std::mt19937 rng(5150);
  // Only the last 10 of 5000 nodes are added to the 4990-node prefix.
  const size_t n = 5000, m = 4990;
  Vectors vectors(n, std::vector<float>(2));
  for (auto& v : vectors) {
    // Values are -1, 0 or 1 in two dimensions, so there are only 9 distinct vectors.
    for (float& x : v) x = static_cast<float>(static_cast<int>(rng() % 3) - 1);
  }
  const auto ids = iota_ids(n);
  const auto prefix = HnswIndex::build(std::vector(ids.begin(), ids.begin() + m),
                                       Vectors(vectors.begin(), vectors.begin() + m));
  const auto grown = HnswIndex::build_from(*prefix, ids, vectors);
  const auto full = HnswIndex::build(ids, vectors);
  ASSERT_TRUE(grown && full);
  EXPECT_TRUE(same_graph(*grown, *full));
  // Every score ties heavily here: the new nodes' lists must name the lowest indices.
  for (size_t i = m; i < n; ++i) {
    for (size_t x : grown->neighbors[i]) EXPECT_LT(x, 200u) << "node " << i;
  }
}

TEST(HnswSearch, EfSearchParsing) {
  struct Case {
    const char* value;
    size_t expect;
  };
  // Only digits with an optional leading '+' are accepted, and 0 is raised to 1. Spaces, a lone
  // sign, a '-', trailing letters, an empty string, a non-digit byte, or a value past
  // 18446744073709551615 fall back to 64.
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
    // With the default breadth of 64, asking for 100 results gives 64.
    EXPECT_EQ(graph->search(query, 100).size(), 64u);
    EXPECT_TRUE(graph->search(query, 0).empty());
    // Queries of 9 and 7 values against 8-value vectors are refused with an empty result.
    EXPECT_TRUE(graph->search(std::vector<float>(9, 0.25f), 10).empty());
    EXPECT_TRUE(graph->search(std::vector<float>(7, 0.25f), 10).empty());
  }
  {
    EfScope scope("1");
    // At breadth 1 the walk returns only the entry node.
    const auto only_entry = graph->search(query, 10);
    ASSERT_EQ(only_entry.size(), 1u);
    EXPECT_EQ(only_entry.ids[0], graph->ids[graph->entry]);
  }
  // A default-constructed index has no nodes; both search forms return nothing.
  EXPECT_TRUE(HnswIndex{}.search({}, 3).empty());
  EXPECT_TRUE(HnswIndex{}.search_with(3, [](size_t) { return 1.0f; }).empty());
}

// The heap walk must return exactly what the re-sorting walk returns.
TEST(HnswSearch, FastSearchEqualsReference) {
  std::mt19937 rng(4321);
  for (bool with_nan : {false, true}) {
    const Vectors vectors = tricky_vectors(rng, 900, 5, with_nan);
    auto graph = HnswIndex::build(iota_ids(900), vectors);
    ASSERT_TRUE(graph);
    // Breadths range from 1 up to 5000, which is more than the 900 nodes.
    for (const char* ef : {"1", "7", "64", "500", "5000"}) {
      EfScope scope(ef);
      for (int trial = 0; trial < 15; ++trial) {
        std::vector<float> query = tricky_vectors(rng, 1, 5, with_nan)[0];
        const size_t top_k = 1 + rng() % 120;
        const auto fast = graph->search(query, top_k);
        // The reference walk receives the same breadth, parsed from the same string.
        const auto slow = reference::search_hnsw(*graph, query, top_k, std::stoul(ef));
        EXPECT_EQ(fast.ids, slow.ids) << "ef " << ef;
        ASSERT_EQ(fast.scores.size(), slow.scores.size());
        for (size_t k = 0; k < fast.scores.size(); ++k) {
          EXPECT_EQ(std::bit_cast<uint32_t>(fast.scores[k]), std::bit_cast<uint32_t>(slow.scores[k]));
        }
        // A scorer computing the scalar dot product must lead search_with to the same ids as
        // search.
        const auto with = graph->search_with(top_k, [&](size_t node) {
          return nyvalo::simd::kernels::scalar::dot_f32(query, graph->vectors[node]);
        });
        EXPECT_EQ(with.ids, fast.ids);
      }
    }
  }
}

TEST(HnswSearch, SearchWithScoresMinusInfinityLast) {
  std::mt19937 rng(8);
  const Vectors vectors = tricky_vectors(rng, 50, 3, false);
  // Base 0 makes each id equal to its node index.
  auto graph = HnswIndex::build(iota_ids(50, 0), vectors);
  EfScope scope("1000");
  // Odd nodes score minus infinity and even nodes score their own index. The 25 even nodes fill
  // results 0..24, best 48 and last 0, and the 25 odd ones follow.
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
  // With 5 nodes the valid indices are 0..4, so 5 is out of range for the entry and for a
  // neighbour.
  bad_entry.entry = 5;
  HnswIndex bad_neighbor = *graph;
  bad_neighbor.neighbors[2].push_back(5);
  HnswIndex short_lists = *graph;
  // One list fewer than there are nodes.
  short_lists.neighbors.pop_back();
  HnswIndex short_vector = *graph;
  // Node 1's vector becomes empty, so it no longer matches dim.
  short_vector.vectors[1].clear();
  HnswIndex empty;
  for (const HnswIndex* g : {&bad_entry, &bad_neighbor, &short_lists, &short_vector, &empty}) {
    EXPECT_FALSE(nyvalo::index::dense::check_graph(*g));
    // Even on graphs check_graph refuses, search must keep to at most top_k results.
    EXPECT_LE(g->search(std::vector<float>{1.0f}, 3).size(), 3u);  // never reads outside
  }
}

TEST(DiskannGraph, BuildsFromSnapshotWithFloorOf32) {
  std::mt19937 rng(2);
  auto make = [&](size_t n) {
    nyvalo::index::dense::VectorSnapshot snap;
    snap.dim = 3;
    for (size_t k = 0; k < n; ++k) {
      snap.ids.push_back(1000 + k);
      for (int d = 0; d < 3; ++d) snap.data.push_back(std::uniform_real_distribution<float>(-1, 1)(rng));
    }
    return snap;
  };
  // 31 rows are refused; 32 is the smallest snapshot accepted.
  EXPECT_FALSE(diskann_codec::build_index_from_snapshot(make(31)));
  auto snap = make(32);
  auto graph = diskann_codec::build_index_from_snapshot(snap);
  ASSERT_TRUE(graph);
  EXPECT_EQ(graph->ids, snap.ids);
  Vectors rows;
  // Row k is data[3k, 3k + 3).
  for (size_t k = 0; k < 32; ++k) rows.emplace_back(snap.data.begin() + k * 3, snap.data.begin() + k * 3 + 3);
  // The snapshot must give the same graph as building from the same rows directly.
  EXPECT_TRUE(same_graph(*graph, *HnswIndex::build(snap.ids, rows)));

  snap.data.push_back(7.0f);  // values past the last row are ignored
  EXPECT_TRUE(diskann_codec::build_index_from_snapshot(snap));
  // 95 values cannot fill 32 rows of 3.
  snap.data.resize(32 * 3 - 1);  // last row incomplete
  EXPECT_FALSE(diskann_codec::build_index_from_snapshot(snap));
  snap.dim = 0;
  EXPECT_FALSE(diskann_codec::build_index_from_snapshot(snap));
}
