// Tier-2 helpers: refinement against the key:value filter and expansion over neighbour links.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "index/corpus_test_util.h"
#include "index/graph/acorn.h"
#include "index/graph/graph_expand.h"

namespace nyvalo::corpus_test {
namespace {

namespace acorn = index::graph::acorn;
namespace graph_expand = index::graph::graph_expand;

// Builds n documents with text "x" whose k is "b" when the id is divisible by 3 and "a" otherwise;
// the neighbour tests below show the store links each id to the ids one above and one below it.
CorpusStore chain(size_t n) {
  CorpusStore store;
  std::vector<IngestDoc> docs;
  for (size_t i = 0; i < n; ++i) docs.push_back(doc("x", std::nullopt, {{"k", i % 3 ? "a" : "b"}}));
  store.add_documents("t", std::move(docs), 1, {});
  return store;
}

core::Batch batch_of(std::vector<uint64_t> ids, std::vector<float> scores) {
  core::Batch b;
  b.table.push_back('t');  // (assigning a literal trips a false -Wrestrict in g++ 12)
  b.candidates.ids = std::move(ids);
  b.candidates.scores = std::move(scores);
  return b;
}

// From id 5, one hop yields 4 and 6 scored 0.4 each, and two hops add 3 and 7 in discovery order;
// id 0 has only 1, depth 0 and an unknown id give nothing, a large depth reaches the other nine
// ids, and the third argument caps the count.
TEST(Neighbors, BreadthFirstInDiscoveryOrder) {
  const CorpusStore store = chain(10);
  const TableCorpus& t = *store.table("t");
  const core::CandidateSet one = t.neighbors(5, 1);
  EXPECT_EQ(one.ids, (std::vector<uint64_t>{4, 6}));
  EXPECT_EQ(one.scores, (std::vector<float>{0.4f, 0.4f}));
  EXPECT_EQ(t.neighbors(5, 2).ids, (std::vector<uint64_t>{4, 6, 3, 7}));
  EXPECT_EQ(t.neighbors(0, 1).ids, (std::vector<uint64_t>{1}));
  EXPECT_TRUE(t.neighbors(5, 0).empty());
  EXPECT_EQ(t.neighbors(5, 100).size(), 9u);
  EXPECT_EQ(t.neighbors(5, 100, 3).ids, (std::vector<uint64_t>{4, 6, 3}));
  EXPECT_TRUE(t.neighbors(77, 3).empty());
}

// Starting mid-chain with a huge last argument, the walk fills exactly kMaxExpanded entries: the
// candidate first, then its nearest neighbours 49999 and 50001.
TEST(Neighbors, DeepWalkOnALongChainStopsAtTheRoom) {
  const CorpusStore store = chain(100000);
  const core::Batch b = batch_of({50000}, {1.0f});
  const core::CandidateSet out = graph_expand::expand(store, "t", b, 4000000000u);
  ASSERT_EQ(out.size(), graph_expand::kMaxExpanded);
  EXPECT_EQ(out.ids[1], 49999u);
  EXPECT_EQ(out.ids[2], 50001u);
}

TEST(GraphExpand, CapCountsTheCandidates) {
  const CorpusStore store = chain(1000);
  std::vector<uint64_t> ids;
  for (uint64_t i = 0; i < 300; ++i) ids.push_back(i * 3);
  // All 300 candidates are returned and no neighbours are added.
  EXPECT_EQ(graph_expand::expand(store, "t", batch_of(ids, std::vector<float>(300, 1.0f)), 1).size(), 300u);
  ids.resize(250);
  const core::CandidateSet out =
      graph_expand::expand(store, "t", batch_of(ids, std::vector<float>(250, 1.0f)), 1);
  // 250 candidates leave room for six neighbour entries, reaching 256: 1 from id 0, 2 and 4 from
  // id 3, 5 and 7 from id 6, then 8 from id 9.
  EXPECT_EQ(out.size(), 256u);
  // Candidates first, then the neighbours of the first candidates, repeats kept.
  EXPECT_EQ(std::vector<uint64_t>(out.ids.begin() + 250, out.ids.end()),
            (std::vector<uint64_t>{1, 2, 4, 5, 7, 8}));
  // A table loaded from stored rows has no links.
  CorpusStore stored;
  for (uint64_t i = 0; i < 5; ++i) stored.insert_stored("t", i, doc("x"), 1);
  EXPECT_EQ(graph_expand::expand(stored, "t", batch_of({1, 2}, {1, 1}), 3).ids,
            (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(graph_expand::expand(stored, "missing", batch_of({1}, {1}), 3).ids,
            (std::vector<uint64_t>{1}));
}

TEST(Refine, FilterOrPositiveScores) {
  const CorpusStore store = chain(10);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The scores cover zero, a small positive, a negative, NaN and a large positive; id 42 lies past
  // the ten stored documents.
  const core::Batch b = batch_of({0, 1, 2, 3, 42, 6}, {0.0f, 0.01f, -1.0f, nan, 5.0f, 2.0f});
  const core::CandidateSet positive = acorn::refine(store, "t", b, "plain words", 10);
  // Without a key:value token only scores strictly above zero survive, so zero, negative and NaN
  // are dropped, while the unstored 42 is kept.
  EXPECT_EQ(positive.ids, (std::vector<uint64_t>{1, 42, 6}));
  EXPECT_EQ(positive.scores, (std::vector<float>{0.01f, 5.0f, 2.0f}));
  EXPECT_EQ(acorn::refine(store, "t", b, "plain", 2).ids, (std::vector<uint64_t>{1, 42}));
  // With a filter: stored documents whose k is exactly b (ids divisible by 3); 42 is not stored.
  const core::CandidateSet filtered = acorn::refine(store, "t", b, "k:b", 10);
  EXPECT_EQ(filtered.ids, (std::vector<uint64_t>{0, 3, 6}));
  // The filter keeps candidate 3 with its NaN score and 0 with its zero score, so scores are not
  // consulted under a filter.
  EXPECT_TRUE(std::isnan(filtered.scores[1]));
  EXPECT_TRUE(acorn::refine(store, "missing", b, "x", 10).empty());
  EXPECT_TRUE(acorn::refine(store, "t", batch_of({}, {}), "x", 10).empty());
}

}  // namespace
}  // namespace nyvalo::corpus_test
