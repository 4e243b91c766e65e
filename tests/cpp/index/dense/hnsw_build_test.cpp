#include <gtest/gtest.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cmath>
#include <filesystem>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "index/dense/diskann.h"
#include "index/dense/graph_test_util.h"
#include "index/dense/hnsw_codec.h"
#include "index/dense/hnsw_index.h"
#include "index/dense/hnsw_reference.h"
#include "index/dense/score_key.h"
#include "index/dense/vector_codec.h"
#include "simd/build_dot.h"
#include "simd/dispatch.h"
#include "simd/kernels_avx2.h"

using nyvalo::index::dense::HnswIndex;
using namespace nyvalo::dense_test;
namespace reference = nyvalo::index::dense::reference;
namespace diskann_codec = nyvalo::index::dense::diskann_codec;

namespace {

bool finite(std::span<const float> v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

// What every built graph must hold: at most 16 distinct links per node, none to itself; a node
// whose vector is not all finite has no links and is linked from nowhere; the entry has a finite
// vector when any node has one, and reaches every such node.
::testing::AssertionResult sound(const HnswIndex& graph) {
  if (!nyvalo::index::dense::check_graph(graph)) return ::testing::AssertionFailure() << "structural check";
  const size_t n = graph.size();
  bool any_finite = false;
  for (size_t k = 0; k < n; ++k) {
    const auto links = graph.links(k);
    if (std::set<uint32_t>(links.begin(), links.end()).size() != links.size()) {
      return ::testing::AssertionFailure() << "node " << k << " links a node twice";
    }
    const bool usable = finite(graph.vector(k));
    any_finite |= usable;
    if (!usable && !links.empty()) return ::testing::AssertionFailure() << "non-finite node " << k << " has links";
    for (uint32_t x : links) {
      if (x == k) return ::testing::AssertionFailure() << "node " << k << " links itself";
      if (!finite(graph.vector(x))) return ::testing::AssertionFailure() << "node " << k << " links non-finite " << x;
    }
  }
  if (!any_finite) return ::testing::AssertionSuccess();
  if (!finite(graph.vector(graph.entry))) return ::testing::AssertionFailure() << "entry is not finite";
  const std::vector<uint8_t> seen = reachable(graph);
  for (size_t k = 0; k < n; ++k) {
    if (!seen[k] && finite(graph.vector(k))) return ::testing::AssertionFailure() << "node " << k << " unreachable";
  }
  return ::testing::AssertionSuccess();
}

// Unit vectors of `dim` Gaussian values.
Vectors unit_vectors(std::mt19937& rng, size_t n, size_t dim) {
  Vectors out(n, std::vector<float>(dim));
  for (auto& v : out) {
    float norm = 0;
    for (float& x : v) {
      x = std::normal_distribution<float>()(rng);
      norm += x * x;
    }
    for (float& x : v) x /= std::sqrt(norm);
  }
  return out;
}

std::optional<HnswIndex> build_on_one_thread(const std::vector<uint64_t>& ids, const Vectors& vectors) {
  tbb::task_arena one(1);
  return one.execute([&] { return HnswIndex::build(ids, vectors); });
}

}  // namespace

TEST(HnswBuild, SmallGraphs) {
  auto single = HnswIndex::build({42}, {{1.0f, 2.0f}});
  ASSERT_TRUE(single);
  EXPECT_EQ(lists(*single), (std::vector<std::vector<size_t>>{{}}));
  EXPECT_EQ(single->entry, 0u);
  const auto hit = single->search(std::vector<float>{3.0f, 4.0f}, 5);
  EXPECT_EQ(hit.ids, std::vector<uint64_t>{42});
  EXPECT_EQ(hit.scores, std::vector<float>{11.0f});

  auto pair = HnswIndex::build({1, 2}, {one(1), one(2)});
  ASSERT_TRUE(pair);
  EXPECT_EQ(lists(*pair), (std::vector<std::vector<size_t>>{{1}, {0}}));

  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // A NaN or infinite vector never enters the links; the entry is a finite node.
  auto with_nan = HnswIndex::build(iota_ids(4), {{nan, 1}, {1, 0}, {0, 1}, {inf, 0}});
  ASSERT_TRUE(with_nan);
  EXPECT_TRUE(sound(*with_nan));
  EXPECT_EQ(lists(*with_nan), (std::vector<std::vector<size_t>>{{}, {2}, {1}, {}}));
  EXPECT_EQ(HnswIndex::build(iota_ids(2), {{nan}, {nan}})->entry, 0u);
}

// Graphs of awkward inputs (many exact ties, copies, NaN rows, one dimension, every row equal)
// and of sizes on both sides of the one-at-a-time prefix are sound.
TEST(HnswBuild, GraphsAreSound) {
  std::mt19937 rng(1234);
  struct Case {
    size_t n, dim;
    bool nan;
  };
  for (const Case c : {Case{2, 1, false}, Case{18, 3, false}, Case{40, 8, false}, Case{260, 13, true},
                       Case{530, 1, false}, Case{1500, 24, true}, Case{3000, 4, true}}) {
    const Vectors vectors = tricky_vectors(rng, c.n, c.dim, c.nan);
    const auto graph = HnswIndex::build(iota_ids(c.n), vectors);
    ASSERT_TRUE(graph);
    EXPECT_TRUE(sound(*graph)) << "n " << c.n << " dim " << c.dim;
  }
  // Every row equal: each node keeps a few copies and every node stays reachable.
  const auto same = HnswIndex::build(iota_ids(300), Vectors(300, {1.0f, -1.0f}));
  ASSERT_TRUE(same);
  EXPECT_TRUE(sound(*same));
  for (size_t k = 0; k < same->size(); ++k) EXPECT_LE(same->links(k).size(), same->width);
}

// Exact copies of one vector take at most one slot of another node's list: copies inserted
// around a node never push out its links to the rest of the data.
TEST(HnswBuild, CopiesDoNotCrowdOutOtherLinks) {
  std::mt19937 rng(77);
  Vectors vectors = unit_vectors(rng, 400, 6);
  for (size_t round = 0; round < 30; ++round) vectors.push_back(vectors[5]);
  const auto graph = HnswIndex::build(iota_ids(vectors.size()), vectors);
  ASSERT_TRUE(graph);
  EXPECT_TRUE(sound(*graph));
  for (size_t k = 0; k < graph->size(); ++k) {
    if (vectors[k] == vectors[5]) continue;
    std::set<std::vector<float>> distinct;
    size_t linked = 0;
    for (uint32_t x : graph->links(k)) {
      ++linked;
      distinct.insert(vectors[x]);
    }
    EXPECT_EQ(distinct.size(), linked) << "node " << k << " links two copies of one vector";
  }
}

// In tight clusters of many dimensions the diversity rule leaves some nodes in one list or two,
// which a walk toward them seldom reaches: a build and its extends keep every node in at least
// two lists, and only a few in two.
TEST(HnswBuild, TightClustersKeepEveryNodeInSeveralLists) {
  std::mt19937 rng(31);
  const size_t n = 8000, dim = 128, clusters = 4;
  const Vectors centres = unit_vectors(rng, clusters, dim);
  Vectors vectors = unit_vectors(rng, n, dim);
  for (size_t k = 0; k < n; ++k) {
    float norm = 0;
    for (size_t d = 0; d < dim; ++d) {
      vectors[k][d] = centres[k % clusters][d] + 0.3f * vectors[k][d];
      norm += vectors[k][d] * vectors[k][d];
    }
    for (float& x : vectors[k]) x /= std::sqrt(norm);
  }
  const auto built = build_on_one_thread(iota_ids(n), vectors);
  ASSERT_TRUE(built);
  // On one thread, as the build above: the lists a threaded build ends with depend on the
  // threads' timing, and now and then one node of such a build stays in a single list.
  HnswIndex extended = *build_on_one_thread(iota_ids(n - 2000), Vectors(vectors.begin(), vectors.end() - 2000));
  tbb::task_arena one(1);
  for (size_t from = n - 2000; from < n; from += 1000) {
    std::vector<float> values;
    for (size_t k = from; k < from + 1000; ++k) values.insert(values.end(), vectors[k].begin(), vectors[k].end());
    const std::vector<uint64_t> ids = iota_ids(from + 1000);
    ASSERT_TRUE(one.execute([&] { return extended.extend(std::span(ids).subspan(from), values); }));
  }
  for (const HnswIndex* graph : {&built.value(), static_cast<const HnswIndex*>(&extended)}) {
    EXPECT_TRUE(sound(*graph));
    std::vector<size_t> in_links(n, 0);
    for (size_t k = 0; k < n; ++k) {
      for (uint32_t x : graph->links(k)) ++in_links[x];
    }
    EXPECT_EQ(std::count_if(in_links.begin(), in_links.end(), [](size_t c) { return c < 2; }), 0);
    EXPECT_LT(std::count(in_links.begin(), in_links.end(), 2), static_cast<std::ptrdiff_t>(n / 100));
  }
}

TEST(HnswBuild, RefusesBadInput) {
  EXPECT_FALSE(HnswIndex::build({}, {}));
  EXPECT_FALSE(HnswIndex::build({1, 2, 3}, {one(1), one(2)}));
  EXPECT_FALSE(HnswIndex::build({1, 2}, {{}, {}}));
  EXPECT_FALSE(HnswIndex::build({1, 2, 3}, {{1, 2}, {1, 2}, {1}}));
}

// On one thread the build depends only on its input, and growing a graph of fewer nodes than
// the one-at-a-time prefix by extends or by a resumed build gives the graph one build gives (on
// data without the mass ties that make a build repair its reachability).
TEST(HnswBuild, OneThreadBuildIsDeterministicAndExtendsMatchIt) {
  std::mt19937 rng(99);
  const size_t n = 900, dim = 6;
  const Vectors vectors = unit_vectors(rng, n, dim);
  const auto ids = iota_ids(n);
  std::vector<float> values;
  for (const auto& v : vectors) values.insert(values.end(), v.begin(), v.end());
  const auto full = build_on_one_thread(ids, vectors);
  ASSERT_TRUE(full);
  EXPECT_TRUE(same_graph(*full, *build_on_one_thread(ids, vectors)));

  tbb::task_arena one(1);
  one.execute([&] {
    for (size_t m : {1u, 129u, 600u, 900u}) {
      const auto prefix = HnswIndex::build(std::vector(ids.begin(), ids.begin() + m),
                                           Vectors(vectors.begin(), vectors.begin() + m));
      const auto grown = HnswIndex::build_from(*prefix, ids, vectors);
      ASSERT_TRUE(grown);
      EXPECT_TRUE(same_graph(*grown, *full)) << "prefix " << m;
    }
    auto graph = HnswIndex::build(std::vector(ids.begin(), ids.begin() + 1), Vectors(vectors.begin(), vectors.begin() + 1));
    size_t at = 1;
    for (size_t step : {1u, 0u, 16u, 100u, 300u, 1u, 481u}) {
      ASSERT_TRUE(graph->extend({ids.data() + at, step}, {values.data() + at * dim, step * dim})) << "at " << at;
      at += step;
      ASSERT_TRUE(sound(*graph)) << "after " << at << " nodes";
    }
    ASSERT_EQ(at, n);
    EXPECT_TRUE(same_graph(*graph, *full));
  });

  // A previous graph that is not an exact prefix is ignored: the result is a full build.
  one.execute([&] {
    auto prefix = HnswIndex::build(std::vector(ids.begin(), ids.begin() + 200),
                                   Vectors(vectors.begin(), vectors.begin() + 200));
    HnswIndex changed_vector = *prefix;
    std::vector<float> changed_values;
    for (size_t node = 0; node < changed_vector.size(); ++node) {
      changed_values.insert(changed_values.end(), changed_vector.vector(node).begin(), changed_vector.vector(node).end());
    }
    changed_values[7 * changed_vector.dim] += 1.0f;
    changed_vector.set_rows(std::move(changed_values));
    HnswIndex changed_id = *prefix;
    changed_id.ids[3] = 1;
    HnswIndex broken = *prefix;
    broken.link_slots[5 * broken.width] = 9999;
    const auto expect = HnswIndex::build(std::vector(ids.begin(), ids.begin() + 250),
                                         Vectors(vectors.begin(), vectors.begin() + 250));
    const HnswIndex* previous_graphs[] = {&changed_vector, &changed_id, &broken, &*full};
    for (const HnswIndex* previous : previous_graphs) {
      const auto rebuilt = HnswIndex::build_from(*previous, std::vector(ids.begin(), ids.begin() + 250),
                                                 Vectors(vectors.begin(), vectors.begin() + 250));
      EXPECT_TRUE(same_graph(*rebuilt, *expect));
    }
  });
}

// What an extend takes over from the run before it equals what a recount from the links gives:
// in-link counts, finite rows, the kept member scores and what the last choice of each list
// found, after extends whose lists were pruned,
// force-linked and repaired (ties, copies and NaN rows), with insertions in parallel and on one
// thread; on one thread the graph grown with the memo is the graph grown by extends that recount.
struct MemoCase {
  const char* name;
  size_t dim;
  bool tricky;
  std::vector<size_t> steps;  // after a build of 500 nodes
};

void check_memo_case(const MemoCase& c);

TEST(HnswBuild, ExtendsTakeOverWhatARecountGives) {
  const MemoCase cases[] = {
      // past the size whose reachability is found level by level
      {"ties, copies and NaN rows", 4, true, {300, 1, 2000, 700, 12000, 999, 1000}},
      // lists chosen again and again as they fill
      {"unit vectors", 48, false, {600, 1, 900, 1500}},
  };
  for (const MemoCase& c : cases) {
    SCOPED_TRACE(c.name);
    check_memo_case(c);
  }
}

void check_memo_case(const MemoCase& c) {
  std::mt19937 rng(5);
  const size_t dim = c.dim;
  size_t n = 500;
  for (size_t step : c.steps) n += step;
  const Vectors vectors = c.tricky ? tricky_vectors(rng, n, dim, true) : unit_vectors(rng, n, dim);
  const auto ids = iota_ids(n);
  std::vector<float> values;
  for (const auto& v : vectors) values.insert(values.end(), v.begin(), v.end());
  const auto dot_rows = nyvalo::simd::dispatch_table().build_dot_rows;
  const auto memo_matches_links = [&](HnswIndex& graph) -> ::testing::AssertionResult {
    auto memo = graph.insert_memo.take(graph.size(), graph.width);
    if (memo == nullptr) return ::testing::AssertionFailure() << "no memo kept";
    std::vector<uint32_t> in_links(graph.size(), 0);
    for (size_t k = 0; k < graph.size(); ++k) {
      for (uint32_t x : graph.links(k)) ++in_links[x];
    }
    auto result = ::testing::AssertionSuccess();
    if (memo->in_links != in_links) result = ::testing::AssertionFailure() << "in-link counts differ from a recount";
    for (size_t k = 0; k < graph.size() && result; ++k) {
      if ((memo->usable[k] != 0) != finite(graph.vector(k))) result = ::testing::AssertionFailure() << "usable " << k;
      if (!memo->scores_known[k]) continue;
      const auto links = graph.links(k);
      for (size_t slot = 0; slot < links.size() && result; ++slot) {
        const float* member = graph.rows[links[slot]];
        float fresh;
        dot_rows(graph.rows[k], &member, 1, dim, &fresh);
        if (std::memcmp(&fresh, &memo->link_scores[k * graph.width + slot], sizeof fresh) != 0) {
          result = ::testing::AssertionFailure() << "kept score of node " << k << " slot " << slot;
        }
      }
    }
    // A list as the last choice left it: past its pinned members, each slot's closest key is
    // the largest similarity key of the member to the members ahead of it.
    for (size_t k = 0; k < graph.size() && result; ++k) {
      if (!memo->choice_known[k]) continue;
      const auto links = graph.links(k);
      for (size_t slot = memo->pinned_counts[k]; slot < links.size() && result; ++slot) {
        uint32_t most = 0;
        std::vector<uint32_t> keys(slot);
        for (size_t ahead = 0; ahead < slot; ++ahead) {
          const float* other = graph.rows[links[ahead]];
          float sim;
          dot_rows(graph.rows[links[slot]], &other, 1, dim, &sim);
          keys[ahead] = nyvalo::index::dense::descending_key(sim);
          most = std::max(most, keys[ahead]);
        }
        const size_t at = memo->closest_slots[k * graph.width + slot];
        if (most != memo->closest_keys[k * graph.width + slot] || (slot > 0 && (at >= slot || keys[at] != most))) {
          result = ::testing::AssertionFailure() << "closest member of node " << k << " slot " << slot;
        }
      }
    }
    graph.insert_memo.keep(std::move(memo));
    return result;
  };
  const auto grow = [&](bool recount) {
    auto graph = HnswIndex::build(std::vector(ids.begin(), ids.begin() + 500), Vectors(vectors.begin(), vectors.begin() + 500));
    size_t at = 500;
    for (size_t step : c.steps) {
      if (recount) graph->insert_memo.clear();
      EXPECT_TRUE(graph->extend({ids.data() + at, step}, {values.data() + at * dim, step * dim}));
      at += step;
      EXPECT_TRUE(memo_matches_links(*graph)) << "after " << at << " nodes";
      EXPECT_TRUE(sound(*graph)) << "after " << at << " nodes";
    }
    EXPECT_EQ(at, n);
    return graph;
  };
  grow(false);
  tbb::task_arena one(1);
  one.execute([&] { EXPECT_TRUE(same_graph(*grow(false), *grow(true))); });
}

// The construction compares similarities that every kernel level computes to the same bits, so
// a one-thread build (past the one-at-a-time prefix, with copies, ties and NaN rows, at a width
// that leaves a partial block) gives the same links, entry and start finder on every level.
TEST(HnswBuild, OneThreadBuildIsTheSameOnEveryKernelLevel) {
  namespace build_dot = nyvalo::simd::build_dot;
  std::mt19937 rng(31);
  const size_t n = 1500, dim = 37;
  Vectors vectors = unit_vectors(rng, n, dim);
  for (size_t k = 50; k < n; k += 37) vectors[k] = vectors[k / 3];
  for (size_t k = 70; k < n; k += 211) vectors[k][k % dim] = std::numeric_limits<float>::quiet_NaN();
  const auto ids = iota_ids(n);
  std::vector<nyvalo::simd::DotF32RowsFn> levels{build_dot::dot_rows_scalar};
  if (nyvalo::simd::kernels::avx2::supported()) levels.push_back(build_dot::dot_rows_avx2);
  if (build_dot::avx512_supported()) levels.push_back(build_dot::dot_rows_avx512);
  const auto active = nyvalo::simd::dispatch_table().build_dot_rows;
  std::vector<HnswIndex> built;
  for (const auto level : levels) {
    nyvalo::simd::DISPATCH_TABLE.build_dot_rows = level;
    built.push_back(*build_on_one_thread(ids, vectors));
  }
  nyvalo::simd::DISPATCH_TABLE.build_dot_rows = active;
  for (size_t k = 1; k < built.size(); ++k) {
    EXPECT_TRUE(same_graph(built[k], built[0])) << "level " << k;
    EXPECT_EQ(built[k].entry, built[0].entry);
    ASSERT_EQ(built[k].nav.levels.size(), built[0].nav.levels.size());
    for (size_t l = 0; l < built[0].nav.levels.size(); ++l) {
      EXPECT_EQ(built[k].nav.levels[l].nodes, built[0].nav.levels[l].nodes);
      EXPECT_EQ(built[k].nav.levels[l].link_slots, built[0].nav.levels[l].link_slots);
    }
  }
  EXPECT_FALSE(built[0].nav.levels.empty());
}

// Extending a graph past the one-at-a-time prefix, in parallel, keeps it sound; bad input
// leaves it as it was.
TEST(HnswBuild, ExtendKeepsGraphSound) {
  std::mt19937 rng(4242);
  const size_t n = 2600, dim = 5;
  const Vectors vectors = tricky_vectors(rng, n, dim, true);
  const auto ids = iota_ids(n);
  std::vector<float> values;
  for (const auto& v : vectors) values.insert(values.end(), v.begin(), v.end());
  auto graph = HnswIndex::build(std::vector(ids.begin(), ids.begin() + 1000), Vectors(vectors.begin(), vectors.begin() + 1000));
  ASSERT_TRUE(graph);
  size_t at = 1000;
  for (size_t step : {1u, 300u, 1299u}) {
    ASSERT_TRUE(graph->extend({ids.data() + at, step}, {values.data() + at * dim, step * dim}));
    at += step;
    ASSERT_TRUE(sound(*graph)) << "after " << at << " nodes";
  }
  EXPECT_EQ(graph->ids, ids);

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

// Graphs written by the previous construction rule (each node linked to its 16 most similar
// earlier nodes) load from their file and search as before.
TEST(HnswBuild, GraphsOfThePreviousRuleLoadAndSearch) {
  std::mt19937 rng(31);
  const Vectors vectors = tricky_vectors(rng, 300, 8, true);
  const auto old_graph = reference::build_hnsw(iota_ids(300), vectors);
  ASSERT_TRUE(old_graph);
  const auto path = std::filesystem::temp_directory_path() / ("nyvalo_old_rule_" + std::to_string(::getpid()) + ".bin");
  ASSERT_TRUE(nyvalo::index::dense::hnsw_codec::write_index_file(path, *old_graph));
  auto loaded = nyvalo::index::dense::hnsw_codec::read_index_file(path);
  std::filesystem::remove(path);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(same_graph(*loaded, *old_graph));
  // Read back, it gets a start finder like a graph built now; without it, it walks from the
  // stored entry exactly as the old search did.
  EXPECT_TRUE(loaded->nav.fits(loaded->size()));
  const HnswIndex from_entry = without_aid(*loaded);
  EfScope scope(nullptr);
  for (int trial = 0; trial < 10; ++trial) {
    const std::vector<float> query = tricky_vectors(rng, 1, 8, false)[0];
    for (size_t top_k : {5u, 100u}) {
      const auto slow = reference::search_hnsw(*old_graph, query, top_k, std::max<size_t>(64, top_k));
      EXPECT_EQ(from_entry.search(query, top_k).ids, slow.ids);
      const auto fast = loaded->search(query, top_k);
      EXPECT_EQ(fast.size(), slow.size());
      EXPECT_TRUE(std::is_sorted(fast.scores.begin(), fast.scores.end(), std::greater<float>()));
    }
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
