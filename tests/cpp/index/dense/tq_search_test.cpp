#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <set>

#include "index/dense/turboquant.h"

namespace dense = nyvalo::index::dense;
namespace tq = nyvalo::index::dense::turboquant;
using dense::HnswIndex;
using dense::TurboQuantSnapshot;
using dense::VectorPair;
using dense::RowTable;
using dense::VectorSnapshot;

namespace {

// Every node links to every other node: the walk reaches everything, so results show
// scoring and ordering alone.
HnswIndex complete_graph(std::vector<uint64_t> ids, std::vector<std::vector<float>> vectors) {
  std::vector<std::vector<size_t>> neighbors(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    for (size_t j = 0; j < ids.size(); ++j) {
      if (i != j) neighbors[i].push_back(j);
    }
  }
  const size_t dim = vectors.front().size();
  return HnswIndex::from_lists(dim, std::move(ids), vectors, neighbors, 0).value();
}

// Four one-hot vectors of dim 4 scaled 4, 3, 2, 1: ADC order follows the scale.
std::vector<VectorPair> ladder() {
  std::vector<VectorPair> pairs;
  for (size_t k = 0; k < 4; ++k) {
    std::vector<float> v(4, 0.0f);
    v[k] = static_cast<float>(4 - k);
    pairs.push_back({10 + k, v});
  }
  return pairs;
}

HnswIndex graph_of(const std::vector<VectorPair>& pairs) {
  std::vector<uint64_t> ids;
  std::vector<std::vector<float>> vectors;
  for (const auto& [id, v] : pairs) {
    ids.push_back(id);
    vectors.push_back(v);
  }
  return complete_graph(std::move(ids), std::move(vectors));
}

const std::vector<float> kAllOnes = {1, 1, 1, 1};

// Searches through both entry points (rows looked up per search, rows computed beforehand),
// which must agree.
nyvalo::core::CandidateSet search(const HnswIndex& g, const TurboQuantSnapshot& s, const VectorSnapshot* raw,
                                  std::span<const float> query, size_t top_k, size_t factor) {
  const std::optional<RowTable> rows = raw ? std::optional(tq::rerank_rows(*raw)) : std::nullopt;
  const RowTable* rerank = rows ? &*rows : nullptr;
  auto direct = tq::hnsw_adc_search(g, s, rerank, query, top_k, factor);
  EXPECT_EQ(tq::hnsw_adc_search(g, s, tq::node_rows(g, s, rerank), rerank, query, top_k, factor), direct);
  return direct;
}

}  // namespace

TEST(TurboQuantSearch, RefusedInputsGiveEmptySets) {
  auto s = TurboQuantSnapshot::from_pairs(ladder(), false, 4, 1, 2);
  ASSERT_TRUE(s);
  const HnswIndex g = graph_of(ladder());
  EXPECT_TRUE(tq::hnsw_adc_search(g, *s, nullptr, kAllOnes, 0, 3).empty());
  EXPECT_TRUE(tq::hnsw_adc_search(HnswIndex{}, *s, nullptr, kAllOnes, 5, 3).empty());
  EXPECT_TRUE(tq::hnsw_adc_search(g, TurboQuantSnapshot{}, nullptr, kAllOnes, 5, 3).empty());
  // Rows computed for another graph, or without the rerank snapshot a search then asks for.
  const VectorSnapshot raw_values{4, {10}, {1, 0, 0, 0}};
  const RowTable raw = tq::rerank_rows(raw_values);
  EXPECT_TRUE(tq::hnsw_adc_search(g, *s, tq::NodeRows{}, nullptr, kAllOnes, 5, 3).empty());
  EXPECT_TRUE(tq::hnsw_adc_search(g, *s, tq::node_rows(g, *s, nullptr), &raw, kAllOnes, 5, 3).empty());
  // Rows computed for a larger rerank snapshot: rows the given one lacks are not read.
  const VectorSnapshot larger_values{4, {13, 12, 11, 10}, std::vector<float>(16, 1.0f)};
  const RowTable larger = tq::rerank_rows(larger_values);
  const auto got = tq::hnsw_adc_search(g, *s, tq::node_rows(g, *s, &larger), &raw, kAllOnes, 4, 1);
  ASSERT_EQ(got.size(), 4u);
  const auto qr = s->rotate_query(kAllOnes);
  for (size_t i = 0; i < got.size(); ++i) {
    if (got.ids[i] != 13) {
      EXPECT_EQ(got.scores[i], s->adc_dot(qr, got.ids[i] - 10)) << got.ids[i];
    }
  }
}

TEST(TurboQuantSearch, ScoresAreAdcEstimatesInDescendingOrder) {
  auto s = TurboQuantSnapshot::from_pairs(ladder(), false, 4, 1, 2);
  ASSERT_TRUE(s);
  const auto got = search(graph_of(ladder()), *s, nullptr, kAllOnes, 3, 1);
  const auto qr = s->rotate_query(kAllOnes);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got.ids, (std::vector<uint64_t>{10, 11, 12}));
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(got.scores[i], s->adc_dot(qr, i));
}

TEST(TurboQuantSearch, NodesWithoutCodesComeLastAndDuplicatesUseTheLaterRow) {
  std::vector<VectorPair> coded = ladder();
  coded.erase(coded.begin());  // id 10 has no code
  coded.push_back({12, {0, 0, 9, 0}});  // id 12 coded twice: the later, larger row wins
  auto s = TurboQuantSnapshot::from_pairs(coded, false, 4, 1, 2);
  ASSERT_TRUE(s);
  const auto got = search(graph_of(ladder()), *s, nullptr, kAllOnes, 10, 1);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got.ids, (std::vector<uint64_t>{12, 11, 13, 10}));
  EXPECT_EQ(got.scores[0], s->adc_dot(s->rotate_query(kAllOnes), 3));
  EXPECT_EQ(got.scores[3], -std::numeric_limits<float>::infinity());
}

TEST(TurboQuantSearch, RerankRescoresTheOverFetchedCandidates) {
  auto s = TurboQuantSnapshot::from_pairs(ladder(), false, 4, 1, 2);
  ASSERT_TRUE(s);
  const HnswIndex g = graph_of(ladder());
  // Exact vectors that reverse the ADC order for ids 12 and 13; id 11 is missing.
  const VectorSnapshot exact{4, {10, 12, 13}, {1, 0, 0, 0, /**/ 0, 0, 5, 0, /**/ 0, 0, 0, 7}};

  // factor 0 fetches top_k only: the best ADC candidate alone, rescored exactly.
  auto only = search(g, *s, &exact, kAllOnes, 1, 0);
  EXPECT_EQ(only.ids, (std::vector<uint64_t>{10}));
  EXPECT_EQ(only.scores, (std::vector<float>{1.0f}));

  // factor 4 fetches all four: 13 (7) and 12 (5) overtake; 11 keeps its ADC score (about 3).
  auto all = search(g, *s, &exact, kAllOnes, 4, 4);
  EXPECT_EQ(all.ids, (std::vector<uint64_t>{13, 12, 11, 10}));
  EXPECT_EQ(all.scores[0], 7.0f);
  EXPECT_EQ(all.scores[2], s->adc_dot(s->rotate_query(kAllOnes), 1));
  EXPECT_EQ(all.scores[3], 1.0f);

  // An unsorted rerank list with a repeated id keeps the last row of that id.
  const VectorSnapshot repeated{4, {13, 10, 13}, {0, 0, 0, 1, /**/ 1, 0, 0, 0, /**/ 0, 0, 0, 2}};
  auto rep = search(g, *s, &repeated, kAllOnes, 4, 2);
  // ADC estimates: 11 about 3, 12 about 1.9 (both kept); exact: 13 is 2, 10 is 1.
  EXPECT_EQ(rep.ids, (std::vector<uint64_t>{11, 13, 12, 10}));
  EXPECT_EQ(rep.scores[1], 2.0f);
}

TEST(TurboQuantSearch, RerankingImprovesRecallOnABuiltGraph) {
  std::mt19937 rng(5);
  std::normal_distribution<float> normal;
  const size_t n = 400, dim = 32;
  std::vector<VectorPair> pairs(n);
  std::vector<uint64_t> ids(n);
  std::vector<std::vector<float>> vectors(n);
  for (size_t k = 0; k < n; ++k) {
    pairs[k].first = ids[k] = 1000 + k;
    pairs[k].second.resize(dim);
    for (float& v : pairs[k].second) v = normal(rng);
    vectors[k] = pairs[k].second;
  }
  auto graph = HnswIndex::build(ids, vectors);
  ASSERT_TRUE(graph);
  auto s = TurboQuantSnapshot::from_pairs(pairs, false, 2, 3, 4);
  auto raw = VectorSnapshot::from_pairs(dim, pairs);
  ASSERT_TRUE(s && raw);
  ::setenv("NYVALO_HNSW_EF_SEARCH", "400", 1);
  size_t hits_plain = 0, hits_rerank = 0;
  for (int q = 0; q < 10; ++q) {
    std::vector<float> query(dim);
    for (float& v : query) v = normal(rng);
    std::vector<std::pair<float, uint64_t>> truth;
    for (size_t k = 0; k < n; ++k) {
      float dot = 0.0f;
      for (size_t i = 0; i < dim; ++i) dot += query[i] * vectors[k][i];
      truth.push_back({-dot, ids[k]});
    }
    std::sort(truth.begin(), truth.end());
    std::set<uint64_t> top;
    for (size_t i = 0; i < 10; ++i) top.insert(truth[i].second);
    for (uint64_t id : tq::hnsw_adc_search(*graph, *s, nullptr, query, 10, 1).ids) hits_plain += top.count(id);
    const RowTable raw_rows = tq::rerank_rows(*raw);
    const auto reranked = tq::hnsw_adc_search(*graph, *s, &raw_rows, query, 10, 8);
    for (uint64_t id : reranked.ids) hits_rerank += top.count(id);
    EXPECT_EQ(tq::hnsw_adc_search(*graph, *s, tq::node_rows(*graph, *s, &raw_rows), &raw_rows, query, 10, 8), reranked);
  }
  ::unsetenv("NYVALO_HNSW_EF_SEARCH");
  EXPECT_GT(hits_rerank, hits_plain);
  EXPECT_GE(hits_rerank, 90u);
}

TEST(TurboQuantSearch, BatchedWalkMatchesTheGraphWalk) {
  // Ties (duplicate vectors), nodes without codes and several breadths: the search must expand
  // and order exactly as the graph's own walk scored node by node.
  std::mt19937 rng(11);
  std::normal_distribution<float> normal;
  const size_t n = 300, dim = 12;
  std::vector<uint64_t> ids(n);
  std::vector<std::vector<float>> vectors(n, std::vector<float>(dim));
  std::vector<VectorPair> coded;
  for (size_t k = 0; k < n; ++k) {
    ids[k] = 5000 + k;
    for (float& v : vectors[k]) v = normal(rng);
    if (k % 7 == 3) vectors[k] = vectors[k - 1];
    if (k % 11 != 5) coded.push_back({ids[k], vectors[k]});
  }
  auto graph = HnswIndex::build(ids, vectors);
  ASSERT_TRUE(graph);
  for (const uint8_t bits : {1, 2, 3, 4}) {
    auto s = TurboQuantSnapshot::from_pairs(coded, bits == 3, bits == 1 ? 1 : bits, 21, 22);
    ASSERT_TRUE(s);
    const auto rows = tq::node_rows(*graph, *s, nullptr).coded;
    for (const char* ef : {"1", "7", "64", "1000"}) {
      ::setenv("NYVALO_HNSW_EF_SEARCH", ef, 1);
      std::vector<float> query(dim);
      for (float& v : query) v = normal(rng);
      const auto rotated = s->rotate_query(query);
      const auto want = graph->search_with(40, [&](size_t node) {
        return rows[node] == tq::kNoRow ? -std::numeric_limits<float>::infinity() : s->adc_dot(rotated, rows[node]);
      });
      EXPECT_EQ(tq::hnsw_adc_search(*graph, *s, nullptr, query, 40, 1), want) << int(bits) << " ef " << ef;
    }
  }
  ::unsetenv("NYVALO_HNSW_EF_SEARCH");
}
