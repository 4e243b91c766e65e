// Dense search over a corpus table: the TurboQuant, table-graph, segment-graph and exact paths,
// the per-segment search, the two table-level entry points and the rerank factor.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>

#include "index/corpus_test_util.h"
#include "index/dense/search.h"
#include "index/dense_table_search.h"
#include "index/dense/turboquant.h"
#include "simd/distance.h"

namespace nyvalo::corpus_test {
namespace {

using index::dense::HnswIndex;
using index::dense::TurboQuantSnapshot;
using index::dense::VectorPair;
using index::dense::VectorSnapshot;

// Exact ranking of every stored vector of the query's length: score descending, NaN last,
// equal scores by id (the tests use scores without ties except where they say so).
core::CandidateSet brute_force(const CorpusStore& store, std::span<const float> query, size_t k) {
  core::CandidateSet all;
  for (const auto& [id, d] : store.all_documents("t")) {
    if (!d.vector || d.vector->size() != query.size()) continue;
    all.push(id, simd::distance::dot_f32(*d.vector, query));
  }
  all.sort_by_score(true);
  return all.slice_range(0, k);
}

std::vector<IngestDoc> float_docs(std::mt19937& rng, size_t n, size_t dim) {
  std::vector<IngestDoc> out;
  for (size_t i = 0; i < n; ++i) out.push_back(doc("d", random_vector(rng, dim)));
  return out;
}

struct EnvScope {
  EnvScope(const char* name, const char* value) : name_(name) {
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~EnvScope() { unsetenv(name_); }
  const char* name_;
};

TEST(CorpusVectorSearch, ExactPathBelowThirtyTwoAndGraphPathFrom) {
  std::mt19937 rng(11);
  CorpusStore store;
  // Five segments of at most seven vectors: no segment graph.
  store.add_documents("t", float_docs(rng, 31, 6), 5, {});
  const TableCorpus& t = *store.table("t");
  ASSERT_TRUE(t.segment_hnsw.empty());
  const std::vector<float> q = random_vector(rng, 6);
  const core::CandidateSet exact = t.vector_search(q, 10);
  EXPECT_EQ(exact, brute_force(store, q, 10));
  // Scores are the kernel's dot products bit for bit.
  for (size_t i = 0; i < exact.size(); ++i) {
    const auto view = t.view(exact.ids[i]);
    EXPECT_EQ(exact.scores[i], simd::distance::dot_f32(view->vector, q));
  }
  EXPECT_TRUE(t.vector_search(q, 0).empty());

  store.add_documents("t", float_docs(rng, 1, 6), 5, {});
  ASSERT_EQ(t.hnsw.size(), 32u);
  EXPECT_EQ(t.vector_search(q, 10), t.hnsw.get()->search(q, 10));
}

TEST(CorpusVectorSearch, ExactPathSkipsOtherLengthsAndRanksNanLast) {
  CorpusStore store;
  store.insert_stored("t", 0, doc("a", std::vector<float>{1, 0, 0, 0}), 1);
  store.insert_stored("t", 1, doc("b", std::vector<float>{5, 5, 5}), 1);
  store.insert_stored("t", 2, doc("c", std::vector<float>{std::nanf(""), 0, 0, 0}), 1);
  store.insert_stored("t", 3, doc("d", std::vector<float>{2, 0, 0, 0}), 1);
  store.insert_stored("t", 4, doc("e", std::vector<float>{2, 0, 0, 0}), 1);
  const TableCorpus& t = *store.table("t");
  const std::vector<float> q{1, 0, 0, 0};
  const core::CandidateSet found = t.vector_search(q, 10);
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found.scores[0], 2.0f);
  EXPECT_EQ(found.scores[1], 2.0f);
  EXPECT_EQ(found.ids[2], 0u);
  EXPECT_EQ(found.ids[3], 2u);
  EXPECT_TRUE(std::isnan(found.scores[3]));
  // A query of the other length finds only that vector.
  const core::CandidateSet other = t.vector_search(std::vector<float>{1, 1, 1}, 10);
  EXPECT_EQ(other.ids, (std::vector<uint64_t>{1}));
  EXPECT_EQ(other.scores, (std::vector<float>{15.0f}));
  EXPECT_TRUE(t.vector_search(std::vector<float>{1, 1}, 10).empty());
}

TEST(CorpusVectorSearch, SegmentGraphsAndExactScanOfSegmentsWithoutOne) {
  std::mt19937 rng(12);
  CorpusStore store;
  // 30 vectors in four segments of 8, 8, 7 and 7: graphs for segments 0 and 1 only.
  store.add_documents("t", float_docs(rng, 30, 5), 4, {});
  const TableCorpus& t = *store.table("t");
  ASSERT_EQ(t.segment_hnsw.size(), 2u);
  ASSERT_TRUE(t.segment_hnsw.contains(0) && t.segment_hnsw.contains(1));
  ASSERT_EQ(t.hnsw.get(), nullptr);
  for (int trial = 0; trial < 5; ++trial) {
    const std::vector<float> q = random_vector(rng, 5);
    EXPECT_EQ(t.vector_search(q, 12), brute_force(store, q, 12));
    // Per segment: the graph, or an exact scan of that segment.
    EXPECT_EQ(t.segment_vector_search(q, 0, 3), t.segment_hnsw.at(0).graph->search(q, 3));
    const core::CandidateSet seg3 = store.segment_vector_search("t", q, 3, 4);
    ASSERT_EQ(seg3.size(), 4u);
    for (uint64_t id : seg3.ids) EXPECT_EQ(id % 4, 3u);
    EXPECT_TRUE(std::is_sorted(seg3.scores.rbegin(), seg3.scores.rend()));
  }
  EXPECT_TRUE(store.segment_vector_search("missing", std::vector<float>(5), 0, 3).empty());
}

// Appends leave the segment graphs behind the table graph: every document above a graph's last
// id is scanned exactly, so each document is still searched once, by the table-wide and the
// per-segment search, before and after the graphs are extended.
TEST(CorpusVectorSearch, SegmentGraphsBehindTheAddsScanTheRestExactly) {
  std::mt19937 rng(14);
  CorpusStore store;
  store.add_documents("t", float_docs(rng, 40, 5), 2, {});
  store.add_documents("t", float_docs(rng, 10, 5), 2, {});
  const TableCorpus& t = *store.table("t");
  ASSERT_EQ(t.segment_hnsw.at(0).size() + t.segment_hnsw.at(1).size(), 40u);
  for (const bool extended : {false, true}) {
    if (extended) store.rebuild_segment_hnsw("t", 2);
    ASSERT_EQ(t.segment_hnsw.at(0).size() + t.segment_hnsw.at(1).size(), extended ? 50u : 40u);
    for (int trial = 0; trial < 3; ++trial) {
      const std::vector<float> q = random_vector(rng, 5);
      // Graphs this small are walked whole at k = 50.
      EXPECT_EQ(t.sharded_vector_search(q, 50), brute_force(store, q, 50)) << extended;
      const core::CandidateSet seg1 = t.segment_vector_search(q, 1, 50);
      core::CandidateSet expected;
      const core::CandidateSet all = brute_force(store, q, 50);
      for (size_t i = 0; i < all.size(); ++i) {
        if (all.ids[i] % 2 == 1) expected.push(all.ids[i], all.scores[i]);
      }
      EXPECT_EQ(seg1, expected) << extended;
    }
  }
}

class TurboQuantPath : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937 rng(13);
    store.add_documents("t", float_docs(rng, 48, 8), 1, {});
    for (const auto& [id, d] : store.all_documents("t")) pairs.emplace_back(id, *d.vector);
    query = random_vector(rng, 8);
  }
  CorpusStore store;
  std::vector<VectorPair> pairs;
  std::vector<float> query;
};

TEST_F(TurboQuantPath, WalksTheCodesAndReranksByStoredVectors) {
  const TurboQuantSnapshot codes = *TurboQuantSnapshot::from_pairs(pairs, false, 2, 5, 6);
  store.restore_turboquant_segments("t", {TurboQuantSnapshot{}, codes});
  const TableCorpus& t = *store.table("t");
  ASSERT_EQ(t.turboquant_segments.size(), 1u);  // the snapshot without ids is left out
  const VectorSnapshot raw_values = *VectorSnapshot::from_pairs(8, pairs);
  const index::dense::RowTable raw = index::dense::turboquant::rerank_rows(raw_values);
  for (const char* factor : {"1", "3"}) {
    EnvScope env("NYVALO_TQ_RERANK_FACTOR", factor);
    const core::CandidateSet expected = index::dense::turboquant::hnsw_adc_search(
        *t.hnsw.get(), codes, &raw, query, 6, std::strtoul(factor, nullptr, 10));
    EXPECT_EQ(t.vector_search(query, 6), expected) << factor;
  }
  // Another query length never reaches the codes: the graph answers (nothing of that length).
  EXPECT_TRUE(t.vector_search(std::vector<float>(7, 1.0f), 6).empty());
}

TEST_F(TurboQuantPath, NeedsATableGraphOfThirtyTwo) {
  CorpusStore small;
  std::mt19937 rng(14);
  small.add_documents("t", float_docs(rng, 20, 8), 5, {});
  std::vector<VectorPair> few;
  for (const auto& [id, d] : small.all_documents("t")) few.emplace_back(id, *d.vector);
  small.restore_turboquant_segments("t", {*TurboQuantSnapshot::from_pairs(few, false, 1, 5, 6)});
  EXPECT_EQ(small.table("t")->vector_search(query, 5), brute_force(small, query, 5));
}

TEST(CorpusVectorSearch, RerankFactorReadsTheOneNumberGrammar) {
  const std::pair<const char*, size_t> cases[] = {
      {nullptr, 4}, {"0", 1}, {"+8", 8}, {"8", 8}, {"-2", 4}, {" 8", 4}, {"abc", 4}, {"", 4},
      {"+", 4},     {"99999999999999999999", 4}};
  for (const auto& [value, factor] : cases) {
    EnvScope env("NYVALO_TQ_RERANK_FACTOR", value);
    EXPECT_EQ(index::dense::tq_rerank_factor(), factor) << (value ? value : "unset");
  }
}

TEST(CorpusVectorSearch, TableLevelEntryPoints) {
  std::mt19937 rng(15);
  CorpusStore store;
  store.add_documents("t", float_docs(rng, 31, 4), 5, {});
  const std::vector<float> q = random_vector(rng, 4);
  const TableCorpus& t = *store.table("t");
  EXPECT_EQ(index::dense::diskann::search(store, "t", q, 5), t.vector_search(q, 5));
  EXPECT_EQ(index::dense::search::search(store, "t", q, 5), t.vector_search(q, 5));
  EXPECT_TRUE(index::dense::diskann::search(store, "x", q, 5).empty());
  EXPECT_TRUE(index::dense::search::search(store, "x", q, 5).empty());

  std::vector<uint64_t> ids;
  std::vector<std::vector<float>> vectors;
  for (uint64_t i = 0; i < 32; ++i) {
    ids.push_back(500 + i);
    vectors.push_back(random_vector(rng, 4));
  }
  const HnswIndex other = *HnswIndex::build(ids, vectors);
  store.restore_diskann("t", other);
  EXPECT_EQ(index::dense::diskann::search(store, "t", q, 5), other.search(q, 5));
}

}  // namespace
}  // namespace nyvalo::corpus_test
