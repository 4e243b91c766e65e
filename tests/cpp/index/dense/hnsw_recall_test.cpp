// Recall of the graph against exact search on data that breaks naive link rules: exact copies,
// near-duplicates and high-dimensional noise. Large fixtures only run in an optimised build.

#include <gtest/gtest.h>
#include <tbb/task_arena.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "index/dense/graph_test_util.h"
#include "index/dense/hnsw_index.h"

using nyvalo::index::dense::HnswIndex;
using namespace nyvalo::dense_test;

namespace {

#if defined(__SANITIZE_ADDRESS__) || !defined(NDEBUG)
constexpr bool kSlowBuild = true;
#else
constexpr bool kSlowBuild = false;
#endif

constexpr size_t kTopK = 10;

struct Data {
  size_t dim = 0;
  std::vector<float> values;  // rows back to back
  std::vector<std::vector<float>> queries;
  size_t size() const { return values.size() / dim; }
  const float* row(size_t k) const { return values.data() + k * dim; }
};

void normalise(float* v, size_t dim) {
  double sum = 0;
  for (size_t d = 0; d < dim; ++d) sum += double{v[d]} * v[d];
  const float scale = static_cast<float>(1.0 / std::sqrt(std::max(sum, 1e-30)));
  for (size_t d = 0; d < dim; ++d) v[d] *= scale;
}

std::vector<float> gaussian_row(std::mt19937& rng, size_t dim, float sigma = 1.0f) {
  std::normal_distribution<float> g(0.0f, sigma);
  std::vector<float> v(dim);
  for (float& x : v) x = g(rng);
  return v;
}

// `base` unit vectors around `clusters` centres (each coordinate spread by `spread` before
// scaling); every row then appears `copies` times, the copies appended in rounds (as when the
// same documents are ingested again).
Data clustered_copies(size_t base, size_t clusters, size_t copies, size_t dim, uint32_t seed, float spread = 0.6f) {
  std::mt19937 rng(seed);
  std::vector<std::vector<float>> centres;
  for (size_t c = 0; c < clusters; ++c) centres.push_back(gaussian_row(rng, dim));
  Data data;
  data.dim = dim;
  std::vector<float> rows;
  for (size_t k = 0; k < base; ++k) {
    std::vector<float> v = gaussian_row(rng, dim, spread);
    const auto& centre = centres[rng() % clusters];
    for (size_t d = 0; d < dim; ++d) v[d] += centre[d];
    normalise(v.data(), dim);
    rows.insert(rows.end(), v.begin(), v.end());
  }
  for (size_t round = 0; round < copies; ++round) data.values.insert(data.values.end(), rows.begin(), rows.end());
  for (size_t q = 0; q < 200; ++q) {
    const auto from = rows.begin() + static_cast<std::ptrdiff_t>((rng() % base) * dim);
    std::vector<float> v(from, from + static_cast<std::ptrdiff_t>(dim));
    const std::vector<float> noise = gaussian_row(rng, dim, 0.03f);
    for (size_t d = 0; d < dim; ++d) v[d] += noise[d];
    normalise(v.data(), dim);
    data.queries.push_back(v);
  }
  return data;
}

// The originals, then `copies` rounds of noisy versions of each (cosine about 0.9), and 200
// queries near random originals.
Data with_near_copies(const std::vector<std::vector<float>>& originals, size_t copies, size_t dim,
                      std::mt19937& rng) {
  Data data;
  data.dim = dim;
  const float sigma = 0.48f / std::sqrt(static_cast<float>(dim));
  for (size_t round = 0; round <= copies; ++round) {
    for (const auto& original : originals) {
      std::vector<float> v = original;
      if (round > 0) {
        const std::vector<float> noise = gaussian_row(rng, dim, sigma);
        for (size_t d = 0; d < dim; ++d) v[d] += noise[d];
        normalise(v.data(), dim);
      }
      data.values.insert(data.values.end(), v.begin(), v.end());
    }
  }
  for (size_t q = 0; q < 200; ++q) {
    std::vector<float> v = originals[rng() % originals.size()];
    const std::vector<float> noise = gaussian_row(rng, dim, sigma);
    for (size_t d = 0; d < dim; ++d) v[d] += noise[d];
    normalise(v.data(), dim);
    data.queries.push_back(v);
  }
  return data;
}

// `base` unit vectors, each followed later by `copies` noisy versions (cosine about 0.9).
Data near_duplicates(size_t base, size_t copies, size_t dim, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::vector<float>> originals;
  for (size_t k = 0; k < base; ++k) {
    std::vector<float> v = gaussian_row(rng, dim);
    normalise(v.data(), dim);
    originals.push_back(v);
  }
  return with_near_copies(originals, copies, dim, rng);
}

// `base` unit vectors around `topics` random directions (cosine about 0.7 to their own, as
// embeddings of documents on a few hundred subjects), each followed later by `copies` noisy
// versions (cosine about 0.9): overlapping chunks, templated pages, product variants.
Data embedding_near_copies(size_t base, size_t copies, size_t dim, size_t topics, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::vector<float>> centres;
  for (size_t t = 0; t < topics; ++t) {
    centres.push_back(gaussian_row(rng, dim));
    normalise(centres.back().data(), dim);
  }
  const float spread = 1.0f / std::sqrt(static_cast<float>(dim));
  std::vector<std::vector<float>> originals;
  for (size_t k = 0; k < base; ++k) {
    std::vector<float> v = gaussian_row(rng, dim, spread);
    const auto& centre = centres[rng() % topics];
    for (size_t d = 0; d < dim; ++d) v[d] += centre[d];
    normalise(v.data(), dim);
    originals.push_back(v);
  }
  return with_near_copies(originals, copies, dim, rng);
}

// `base` unit vectors shaped like sentence embeddings of a real corpus, each followed later by
// `copies` noisy versions (cosine about 0.9): a direction every vector shares (their mean lies far
// from zero), a few dominant directions of falling weight plus noise, and clumps of
// near-duplicates: half the clumps hold 40 to 120 members at cosine 0.9 and above to each other,
// the others up to 8.
Data clumped_embeddings(size_t base, size_t copies, size_t dim, uint32_t seed) {
  constexpr size_t kRank = 12;
  std::mt19937 rng(seed);
  std::vector<float> common = gaussian_row(rng, dim);
  normalise(common.data(), dim);
  std::vector<std::vector<float>> dominant;
  for (size_t r = 0; r < kRank; ++r) {
    dominant.push_back(gaussian_row(rng, dim));
    normalise(dominant.back().data(), dim);
  }
  // Each dominant direction weighted 1.6 * 0.8^r by a normal draw, times `scale`.
  const auto add_dominant = [&](std::vector<float>& v, float scale) {
    float weight = 1.6f * scale;
    for (size_t r = 0; r < kRank; ++r, weight *= 0.8f) {
      const float w = weight * std::normal_distribution<float>(0.0f, 1.0f)(rng);
      for (size_t d = 0; d < dim; ++d) v[d] += w * dominant[r][d];
    }
  };
  const float unit_noise = 1.0f / std::sqrt(static_cast<float>(dim));
  std::vector<std::vector<float>> originals;
  while (originals.size() < base) {
    const size_t size = std::min(base - originals.size(), rng() % 2 == 0 ? 40 + rng() % 81 : 1 + rng() % 8);
    std::vector<float> centre = gaussian_row(rng, dim, unit_noise);
    for (size_t d = 0; d < dim; ++d) centre[d] += 0.9f * common[d];
    add_dominant(centre, 1.0f);
    normalise(centre.data(), dim);
    const float spread = (0.2f + 0.13f * std::uniform_real_distribution<float>(0.0f, 1.0f)(rng)) * unit_noise;
    for (size_t k = 0; k < size; ++k) {
      std::vector<float> v = gaussian_row(rng, dim);
      add_dominant(v, 0.5f);
      for (size_t d = 0; d < dim; ++d) v[d] = centre[d] + spread * v[d];
      normalise(v.data(), dim);
      originals.push_back(std::move(v));
    }
  }
  std::shuffle(originals.begin(), originals.end(), rng);
  return with_near_copies(originals, copies, dim, rng);
}

Data isotropic(size_t n, size_t dim, uint32_t seed) {
  std::mt19937 rng(seed);
  Data data;
  data.dim = dim;
  for (size_t k = 0; k < n; ++k) {
    const std::vector<float> v = gaussian_row(rng, dim);
    data.values.insert(data.values.end(), v.begin(), v.end());
  }
  for (size_t q = 0; q < 200; ++q) data.queries.push_back(gaussian_row(rng, dim));
  return data;
}

float dot(const float* a, const float* b, size_t dim) {
  float s = 0;
  for (size_t d = 0; d < dim; ++d) s += a[d] * b[d];
  return s;
}

// Mean recall@10 of the graph's answers: a result counts when its score reaches the tenth best
// exact score (exact copies tie, so any of them is a true neighbour).
double recall(const HnswIndex& graph, const Data& data) {
  std::vector<double> per_query(data.queries.size());
  tbb::parallel_for(size_t{0}, data.queries.size(), [&](size_t at) {
    const auto& q = data.queries[at];
    std::vector<float> exact(data.size());
    for (size_t k = 0; k < data.size(); ++k) exact[k] = dot(q.data(), data.row(k), data.dim);
    std::nth_element(exact.begin(), exact.begin() + (kTopK - 1), exact.end(), std::greater<>());
    const float threshold = exact[kTopK - 1];
    const auto found = graph.search(q, kTopK);
    size_t hits = 0;
    for (float s : found.scores) hits += s >= threshold ? 1 : 0;
    per_query[at] = static_cast<double>(std::min(hits, kTopK)) / kTopK;
  });
  double total = 0;
  for (double r : per_query) total += r;
  return total / static_cast<double>(data.queries.size());
}

// Share of `samples` nodes (spread over the graph) whose search by their own vector answers
// them first. Near-copies are never exact copies, so a node's own vector has one best match.
double own_top1(const HnswIndex& graph, size_t samples) {
  const size_t step = std::max<size_t>(1, graph.size() / samples);
  std::vector<uint8_t> first(graph.size() / step, 0);
  tbb::parallel_for(size_t{0}, first.size(), [&](size_t at) {
    const size_t node = at * step;
    const auto found = graph.search(graph.vector(node), kTopK);
    first[at] = !found.ids.empty() && found.ids[0] == graph.ids[node] ? 1 : 0;
  });
  return static_cast<double>(std::count(first.begin(), first.end(), 1)) / static_cast<double>(first.size());
}

// Nodes the entry cannot reach.
size_t unreachable(const HnswIndex& graph) {
  const std::vector<uint8_t> seen = reachable(graph);
  return static_cast<size_t>(std::count(seen.begin(), seen.end(), 0));
}

HnswIndex build(const Data& data, size_t count) {
  auto graph = HnswIndex::build(iota_ids(count), std::vector<float>(data.values.begin(), data.values.begin() + count * data.dim), data.dim);
  EXPECT_TRUE(graph);
  return std::move(*graph);
}

struct RecallCase {
  const char* name;
  Data (*make)();
  const char* breadth;  // NYVALO_HNSW_EF_SEARCH; null: the default
  bool grow;            // also grow the graph by extends from half its nodes
  bool one_thread;      // build on one thread, so the graph (and its recall) is the same every run
  bool own_first;       // groups of near-copies: 99% of the nodes are their own vector's top hit
};

// Isotropic Gaussian noise in 384 dimensions has no neighbourhood structure to follow: at the
// default breadth no graph finds its top 10 (a graph of 32 links per node built with breadth 200
// measured 0.30 at breadth 64 and 0.93 at 800), so it is held to a wide walk. Tight clusters
// link little across: a walk that starts in a cluster near the query's own but without a link
// to it stays there. Groups of near-copies larger than a node's list used to be (20, 30, 40
// members) must still let every member be found by its own vector: with 16 links per node the
// embedding-like groups measured recall 0.90-0.97 and own vector first 0.84-0.98. Clumps of tens
// of near-duplicate originals, each with its near-copies, fill the lists near them with each
// other: a graph that kept every node in three lists left 5% of the copies unfound by their own
// vector there.
const RecallCase kLargeCases[] = {
    {"clustered, 4 exact copies", [] { return clustered_copies(5000, 50, 4, 384, 11); }, nullptr, false, false, false},
    {"64 tight clusters", [] { return clustered_copies(20000, 64, 1, 384, 14, 0.3f); }, nullptr, false, true, false},
    {"near-duplicates", [] { return near_duplicates(1000, 19, 384, 12); }, nullptr, true, false, true},
    {"near-copy groups of 40, 64-d", [] { return near_duplicates(500, 39, 64, 16); }, nullptr, false, false, true},
    {"embedding-like near-copy groups of 20, 64-d", [] { return embedding_near_copies(1000, 19, 64, 100, 17); }, nullptr, false, false, true},
    {"embedding-like near-copy groups of 20, 128-d", [] { return embedding_near_copies(1000, 19, 128, 300, 18); }, nullptr, false, false, true},
    {"embedding-like near-copy groups of 30, 96-d", [] { return embedding_near_copies(1000, 29, 96, 200, 19); }, nullptr, false, false, true},
    {"clumped embeddings with near-copies", [] { return clumped_embeddings(1000, 19, 384, 20); }, nullptr, true, false, true},
    {"isotropic gaussian", [] { return isotropic(20000, 384, 13); }, "3000", false, false, false},
};

}  // namespace

// Every fixture is 20,000 vectors (of 384 values unless named otherwise); the walk must find 95% of the true top 10, every node must be reachable from the entry, and a graph grown by extends must
// answer as well as one full build.
TEST(HnswRecall, HoldsOnCopiesNearDuplicatesAndNoise) {
  if (kSlowBuild) GTEST_SKIP() << "builds three 20k x 384 graphs; too slow without optimisation";
  for (const RecallCase& c : kLargeCases) {
    EfScope scope(c.breadth);
    const Data data = c.make();
    tbb::task_arena arena(c.one_thread ? 1 : tbb::task_arena::automatic);
    const HnswIndex full = arena.execute([&] { return build(data, data.size()); });
    EXPECT_EQ(unreachable(full), 0u) << c.name;
    const double full_recall = recall(full, data);
    EXPECT_GE(full_recall, 0.95) << c.name;
    std::printf("%s: recall@10 %.3f\n", c.name, full_recall);
    if (c.own_first) {
      const double own = own_top1(full, 2000);
      EXPECT_GE(own, 0.99) << c.name;
      std::printf("%s: own vector first %.4f\n", c.name, own);
    }
    if (!c.grow) continue;

    HnswIndex grown = build(data, data.size() / 2);
    for (size_t at = data.size() / 2; at < data.size(); at += 2500) {
      const size_t step = std::min<size_t>(2500, data.size() - at);
      const auto ids = iota_ids(data.size());
      ASSERT_TRUE(grown.extend({ids.data() + at, step}, {data.row(at), step * data.dim}));
    }
    EXPECT_EQ(unreachable(grown), 0u) << c.name;
    const double grown_recall = recall(grown, data);
    EXPECT_GE(grown_recall, full_recall - 0.02) << c.name;
    std::printf("%s: recall@10 extended %.3f\n", c.name, grown_recall);
    if (c.own_first) {
      EXPECT_GE(own_top1(grown, 2000), 0.99) << c.name;
    }
  }
}
