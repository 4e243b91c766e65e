#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <vector>

#include "index/dense/diskann.h"
#include "index/dense/graph_test_util.h"
#include "index/dense/hnsw_index.h"
#include "index/dense/hnsw_reference.h"
#include "index/dense/vector_codec.h"

using nyvalo::index::dense::HnswIndex;
using namespace nyvalo::dense_test;
namespace reference = nyvalo::index::dense::reference;
namespace diskann_codec = nyvalo::index::dense::diskann_codec;

TEST(HnswBuild, SmallGraphsFollowTheInsertionRules) {
  auto single = HnswIndex::build({42}, {{1.0f, 2.0f}});
  ASSERT_TRUE(single);
  EXPECT_EQ(lists(*single), (std::vector<std::vector<size_t>>{{}}));
  EXPECT_EQ(single->entry, 0u);
  const auto hit = single->search(std::vector<float>{3.0f, 4.0f}, 5);
  EXPECT_EQ(hit.ids, std::vector<uint64_t>{42});
  EXPECT_EQ(hit.scores, std::vector<float>{11.0f});

  auto up = HnswIndex::build({1, 2}, {one(1), one(2)});
  ASSERT_TRUE(up);
  EXPECT_EQ(lists(*up), (std::vector<std::vector<size_t>>{{1}, {0}}));
  EXPECT_EQ(up->entry, 1u);
  auto down = HnswIndex::build({1, 2}, {one(2), one(1)});
  EXPECT_EQ(down->entry, 0u);

  // Identical vectors: lists hold the lowest indices, the entry stays 0.
  auto same = HnswIndex::build(iota_ids(20), Vectors(20, {1.0f, -1.0f}));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->entry, 0u);
  EXPECT_EQ(lists(*same)[19], (std::vector<size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
  // Node 3: its own list, then reverse links kept in arrival order (every score ties).
  EXPECT_EQ(lists(*same)[3], (std::vector<size_t>{0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));

  // Up to 17 nodes every node lists all earlier nodes.
  std::mt19937 rng(5);
  Vectors v17 = tricky_vectors(rng, 17, 4, false);
  auto g17 = HnswIndex::build(iota_ids(17), v17);
  // With 17 nodes every list ends up holding every other node: its own list (all earlier
  // nodes, best first) followed by the reverse links of all later nodes in order.
  for (size_t i = 0; i < 17; ++i) {
    const auto list = lists(*g17)[i];
    ASSERT_EQ(list.size(), 16u);
    std::vector<size_t> own(list.begin(), list.begin() + i);
    std::sort(own.begin(), own.end());
    for (size_t k = 0; k < i; ++k) EXPECT_EQ(own[k], k);
    for (size_t k = i; k < 16; ++k) EXPECT_EQ(list[k], k + 1);
  }
  // The 18th node is the first to overflow lists; nothing exceeds 16.
  v17.push_back(v17[3]);
  auto g18 = HnswIndex::build(iota_ids(18), v17);
  for (const auto& list : lists(*g18)) EXPECT_LE(list.size(), 16u);
  EXPECT_EQ(lists(*g18), lists(*reference::build_hnsw(iota_ids(18), v17)));
}

// An overflowing list keeps the members most similar to the node being inserted (not to the
// list's owner), ties in list order; a NaN on either side of the entry test keeps the entry.
TEST(HnswBuild, OverflowKeepsMembersClosestToTheNewNode) {
  // One-value vectors: node 0 is -1, node 5 is -2, node x is x/2 otherwise, node 17 is 1.
  Vectors v;
  for (size_t x = 0; x < 18; ++x) v.push_back(one(0.5f * static_cast<float>(x)));
  v[0] = one(-1.0f);
  v[5] = one(-2.0f);
  v[17] = one(1.0f);
  for (const auto& graph : {HnswIndex::build(iota_ids(18), v), reference::build_hnsw(iota_ids(18), v)}) {
    ASSERT_TRUE(graph);
    // Node 17 takes every earlier node but the least similar one, node 5.
    EXPECT_EQ(lists(*graph)[17],
              (std::vector<size_t>{16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 4, 3, 2, 1, 0}));
    // Node 0 held 1..16; with 17 appended the list is ordered by similarity to node 17
    // (node 2 ties with 17 itself and stays first) and node 5 is cut. Ordered by
    // similarity to node 0 (value -1) it would have kept node 5 first.
    EXPECT_EQ(lists(*graph)[0],
              (std::vector<size_t>{16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 4, 3, 2, 17, 1}));
    EXPECT_EQ(graph->entry, 5u);  // only -2 beats the entry -1; no positive value beats -2
  }

  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct EntryCase {
    Vectors vectors;
    size_t entry;
  };
  const EntryCase cases[] = {
      {{one(1), one(nan), one(2)}, 2},  // NaN against the entry: entry kept, later node wins
      {{one(nan), one(5)}, 0},          // NaN entry: never replaced
      {{one(-1), one(-2)}, 1},          // (-2)(-1) = 2 beats (-1)(-1) = 1
      {{one(0), one(3)}, 0},            // 0 against 0: strictly greater needed
  };
  for (const EntryCase& c : cases) {
    const auto ids = iota_ids(c.vectors.size());
    EXPECT_EQ(HnswIndex::build(ids, c.vectors)->entry, c.entry);
    EXPECT_EQ(reference::build_hnsw(ids, c.vectors)->entry, c.entry);
  }
}

TEST(HnswBuild, RefusesBadInput) {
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
  for (const Case c : {Case{2, 1, false}, Case{18, 3, false}, Case{40, 8, false},
                       Case{260, 13, true}, Case{530, 1, false}, Case{200, 24, false},
                       Case{260, 5, true}}) {
    const Vectors vectors = tricky_vectors(rng, c.n, c.dim, c.nan);
    const auto ids = iota_ids(c.n);
    auto fast = HnswIndex::build(ids, vectors);
    auto slow = reference::build_hnsw(ids, vectors);
    ASSERT_TRUE(fast && slow);
    EXPECT_EQ(lists(*fast), lists(*slow)) << "n " << c.n << " dim " << c.dim;
    EXPECT_EQ(fast->entry, slow->entry) << "n " << c.n << " dim " << c.dim;
    for (const auto& list : lists(*fast)) EXPECT_LE(list.size(), 16u);
  }
}

TEST(HnswBuild, IncrementalBuildEqualsFullBuild) {
  std::mt19937 rng(99);
  const size_t n = 330, dim = 6;
  const Vectors vectors = tricky_vectors(rng, n, dim, true);
  const auto ids = iota_ids(n);
  const auto full = HnswIndex::build(ids, vectors);
  ASSERT_TRUE(full);
  for (size_t m : {1u, 129u, 300u, 330u}) {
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
  changed_vector.vector_values[7 * changed_vector.dim] += 1.0f;
  HnswIndex changed_id = *prefix;
  changed_id.ids[3] = 1;
  HnswIndex broken = *prefix;
  broken.link_slots[5 * 16] = 9999;
  const HnswIndex* previous_graphs[] = {&changed_vector, &changed_id, &broken, &*full};
  for (const HnswIndex* previous : previous_graphs) {
    const auto rebuilt = HnswIndex::build_from(*previous, std::vector(ids.begin(), ids.begin() + 250),
                                               Vectors(vectors.begin(), vectors.begin() + 250));
    const auto expect = HnswIndex::build(std::vector(ids.begin(), ids.begin() + 250),
                                         Vectors(vectors.begin(), vectors.begin() + 250));
    EXPECT_TRUE(same_graph(*rebuilt, *expect));
  }
}

// Adding a few nodes to a larger graph splits the scoring by rows; ties across the split
// must still go to the lower node.
TEST(HnswBuild, IncrementalBuildAcrossRowSplitsKeepsTies) {
  std::mt19937 rng(5150);
  const size_t n = 2300, m = 2290;
  Vectors vectors(n, std::vector<float>(2));
  for (auto& v : vectors) {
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
    for (uint32_t x : grown->links(i)) EXPECT_LT(x, 200u) << "node " << i;
  }
}

// Extending in place, in steps of any size (one node, a partial tile, several tiles, a row
// split), gives the full build; bad input leaves the graph as it was.
TEST(HnswBuild, ExtendInPlaceEqualsFullBuild) {
  std::mt19937 rng(4242);
  const size_t n = 2600, dim = 5;
  const Vectors vectors = tricky_vectors(rng, n, dim, true);
  const auto ids = iota_ids(n);
  std::vector<float> values;
  for (const auto& v : vectors) values.insert(values.end(), v.begin(), v.end());
  const auto full = HnswIndex::build(ids, vectors);
  ASSERT_TRUE(full);

  auto graph = HnswIndex::build(std::vector(ids.begin(), ids.begin() + 1), Vectors(vectors.begin(), vectors.begin() + 1));
  ASSERT_TRUE(graph);
  size_t at = 1;
  for (size_t step : {1u, 0u, 16u, 100u, 300u, 1u, 2100u, 81u}) {
    const std::span<const uint64_t> new_ids(ids.data() + at, step);
    const std::span<const float> new_values(values.data() + at * dim, step * dim);
    ASSERT_TRUE(graph->extend(new_ids, new_values)) << "at " << at;
    at += step;
    const auto expect = HnswIndex::build(std::vector(ids.begin(), ids.begin() + at),
                                         Vectors(vectors.begin(), vectors.begin() + at));
    ASSERT_TRUE(same_graph(*graph, *expect)) << "after " << at << " nodes";
  }
  ASSERT_EQ(at, n);
  EXPECT_TRUE(same_graph(*graph, *full));

  const HnswIndex before = *graph;
  const uint64_t id = 1;
  const std::vector<float> short_row(dim - 1, 0.5f);
  EXPECT_FALSE(graph->extend({&id, 1}, short_row));               // values of another length
  EXPECT_FALSE(graph->extend({}, std::span<const float>(values.data(), dim)));  // rows without ids
  EXPECT_TRUE(same_graph(*graph, before));
  HnswIndex empty;
  empty.dim = dim;
  EXPECT_FALSE(empty.extend({&id, 1}, std::span<const float>(values.data(), dim)));
  EXPECT_EQ(empty.size(), 0u);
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
  EXPECT_FALSE(diskann_codec::build_index_from_snapshot(make(31)));
  auto snap = make(32);
  auto graph = diskann_codec::build_index_from_snapshot(snap);
  ASSERT_TRUE(graph);
  EXPECT_EQ(graph->ids, snap.ids);
  Vectors rows;
  for (size_t k = 0; k < 32; ++k) rows.emplace_back(snap.data.begin() + k * 3, snap.data.begin() + k * 3 + 3);
  EXPECT_TRUE(same_graph(*graph, *HnswIndex::build(snap.ids, rows)));

  snap.data.push_back(7.0f);  // values past the last row are ignored
  EXPECT_TRUE(diskann_codec::build_index_from_snapshot(snap));
  snap.data.resize(32 * 3 - 1);  // last row incomplete
  EXPECT_FALSE(diskann_codec::build_index_from_snapshot(snap));
  snap.dim = 0;
  EXPECT_FALSE(diskann_codec::build_index_from_snapshot(snap));
}
