// The retrieval runtime: tier-1 and tier-2 lists of a Batch and the per-segment searches.
#include "index/runtime.h"

#include <gtest/gtest.h>
#include <tbb/parallel_for.h>

#include <random>

#include "index/corpus_test_util.h"

namespace nyvalo::corpus_test {
namespace {

using index::RetrievalRuntime;

// A batch against table "t" with the given query text and no candidates.
core::Batch batch_for(std::string_view query) {
  core::Batch b;
  b.table.push_back('t');
  b.query.assign(query);
  return b;
}

// Tier-1 and tier-2 budgets in the struct's field order, tier 2 defaulting to 100 and the third
// field fixed at 100.
core::TierBudgets budgets(uint32_t tier1, uint32_t tier2 = 100) { return {tier1, tier2, 100}; }

// Twenty documents mentioning "fish", with 4-d vectors; document 7 is pinned, odd documents
// are in English.
class RuntimeTest : public ::testing::Test {
 protected:
  // The fixed seed makes the documents and the query vector repeatable; ids 0, 3, 6, ..., 18 read
  // "red fish" and the rest "fish and chips", so every document matches "fish" but only seven
  // match "red".
  void SetUp() override {
    std::mt19937 rng(21);
    std::vector<IngestDoc> docs;
    for (int i = 0; i < 20; ++i) {
      std::vector<std::pair<std::string, std::string>> meta{{"lang", i % 2 ? "en" : "de"}};
      if (i == 7) meta.emplace_back("pinned", "1");
      if (i == 8) meta.emplace_back("a", "");
      IngestDoc d = doc(i % 3 ? "fish and chips" : "red fish", random_vector(rng, 4), meta);
      // Documents 0 to 3 get a learned-sparse "salmon" weight of 1 to 4, so a learned search ranks
      // them 3, 2, 1, 0.
      if (i < 4) {
        d.sparse.emplace();
        d.sparse->insert_or_assign("salmon", 1.0f + float(i));
      }
      docs.push_back(std::move(d));
    }
    // The 3 is the segment count, as in the segment tests below, where a document's segment is its
    // id modulo the count.
    runtime.corpus.add_documents("t", std::move(docs), 3, {});
    query_vector = random_vector(rng, 4);
  }

  // Runs BM25 with the same k1 and b as the runtime, so the results can be compared for equality.
  core::CandidateSet bm25(std::string_view query, size_t k) const {
    const auto& idx = runtime.corpus.table("t")->bm25;
    return index::sparse::bm25_search(idx, query, 1.2f, 0.75f, k);
  }

  RetrievalRuntime runtime;
  std::vector<float> query_vector;
};

// For an empty, a missing and an unnamed table, tier 1 clears the candidates already in the batch
// and records no BM25 candidates; tier 2 on an unnamed table leaves them as they were.
TEST_F(RuntimeTest, EmptyOrMissingTablesGiveNoCandidates) {
  runtime.corpus.ensure_table("empty");
  for (const char* table : {"empty", "missing", ""}) {
    core::Batch b = batch_for("fish lang:en #pinned");
    b.table = table;
    b.candidates.push(1, 1.0f);
    b.provenance.emplace().enabled = true;
    runtime.run_tier1(b, budgets(10));
    EXPECT_TRUE(b.candidates.empty()) << table;
    EXPECT_TRUE(b.provenance->record.tier1.bm25_candidates.empty());
  }
  core::Batch b = batch_for("fish");
  b.table.clear();
  b.candidates.push(1, 1.0f);
  runtime.run_tier2(b, budgets(10));
  EXPECT_EQ(b.candidates.ids, (std::vector<uint64_t>{1}));  // untouched
}

TEST_F(RuntimeTest, SparseFillsTheBudgetBeforeDense) {
  core::Batch b = batch_for("fish");
  b.query_vector = query_vector;
  b.provenance.emplace().enabled = true;
  // "fish" matches all twenty documents, so BM25 alone fills the budget of 10.
  runtime.run_tier1(b, budgets(10));
  EXPECT_EQ(b.candidates, bm25("fish", 10));
  // The dense result was computed and recorded all the same.
  ASSERT_TRUE(b.provenance);
  EXPECT_EQ(b.provenance->record.tier1.bm25_candidates.size(), 10u);
  EXPECT_EQ(b.provenance->record.tier1.hnsw_candidates.size(), 10u);

  // With room left, dense pairs follow (duplicates kept).
  b = batch_for("red");
  b.query_vector = query_vector;
  runtime.run_tier1(b, budgets(30));
  const core::CandidateSet red = bm25("red", 30);
  // "red" matches seven documents; the 23 places left go to the dense search, which returns all 20
  // documents of the table, 27 in all.
  ASSERT_EQ(b.candidates.size(), red.size() + 20);
  EXPECT_EQ(core::CandidateSet(b.candidates).slice_range(0, red.size()), red);
  const auto& t = *runtime.corpus.table("t");
  EXPECT_EQ(b.candidates.slice_range(red.size(), 20), t.vector_search(query_vector, 30));

  // Without use_sparse only dense; an empty query vector means no dense.
  b = batch_for("red");
  b.use_sparse = false;
  // An empty vector disables dense search, and with sparse off as well the batch ends empty.
  b.query_vector = std::vector<float>{};
  runtime.run_tier1(b, budgets(30));
  EXPECT_TRUE(b.candidates.empty());
}

TEST_F(RuntimeTest, LearnedSparseOnlyWithWeightsAndAnIndex) {
  base::StringMap<float> weights;
  weights.insert_or_assign("salmon", 1.0f);
  core::Batch b = batch_for("fish");
  b.sparse_backend = "splade";
  runtime.run_tier1(b, budgets(5));
  // A learned backend without query weights falls back to BM25.
  EXPECT_EQ(b.candidates, bm25("fish", 5));  // no query weights

  b = batch_for("fish");
  b.sparse_backend = "seismic";
  b.sparse_weights = weights;
  runtime.run_tier1(b, budgets(5));
  EXPECT_EQ(b.candidates.ids, (std::vector<uint64_t>{3, 2, 1, 0}));

  RetrievalRuntime plain;
  plain.corpus.add_documents("t", {doc("fish"), doc("more fish")}, 1, {});
  b = batch_for("fish");
  b.sparse_backend = "splade";
  b.sparse_weights = weights;
  // run_tier1 replaces the candidates, so only the second run counts: on a table with no learned
  // postings it falls back to BM25 and finds both "fish" documents.
  runtime.run_tier1(b, budgets(5));
  plain.run_tier1(b, budgets(5));
  EXPECT_EQ(b.candidates.size(), 2u);  // empty learned index: BM25
}

TEST_F(RuntimeTest, FilterTokensAppendAfterTheRetrievers) {
  core::Batch b = batch_for("graph #pinned");
  runtime.run_tier1(b, budgets(10));
  // "graph" matches no text, so only the tag's document 7 remains, scored 1.
  EXPECT_EQ(b.candidates.ids, (std::vector<uint64_t>{7}));
  EXPECT_EQ(b.candidates.scores, (std::vector<float>{1.0f}));

  b = batch_for("red #pinned");
  runtime.run_tier1(b, budgets(50));
  const core::CandidateSet red = bm25("red #pinned", 50);
  ASSERT_EQ(b.candidates.size(), red.size() + 1);
  EXPECT_EQ(b.candidates.ids.back(), 7u);

  b = batch_for("#a #pinned");
  runtime.run_tier1(b, budgets(50));
  // Document 8 carries "a", so only the first tag is looked up.
  EXPECT_EQ(b.candidates.ids, (std::vector<uint64_t>{8}));  // only the first tag

  // Malformed key:value tokens match neither a field nor any word.
  for (const char* text : {":x", "x:", "lang: :en"}) {
    b = batch_for(text);
    runtime.run_tier1(b, budgets(50));
    EXPECT_TRUE(b.candidates.empty()) << text;
  }
  b = batch_for("lang:en");
  runtime.run_tier1(b, budgets(50));
  // The ten English documents are added to whatever BM25 finds for the text.
  EXPECT_EQ(b.candidates.size(), 10u + bm25("lang:en", 50).size());
  b = batch_for("lang:en");
  // A zero tier-1 budget yields nothing, not even from the field filter.
  runtime.run_tier1(b, budgets(0));
  EXPECT_TRUE(b.candidates.empty());
}

TEST_F(RuntimeTest, TierTwoRefinesThenExpands) {
  core::Batch b = batch_for("anything");
  b.candidates.push(5, 2.0f);
  b.candidates.push(6, 0.0f);
  runtime.run_tier2(b, budgets(10, 10));
  // Refinement drops candidate 6 for its zero score.
  EXPECT_EQ(b.candidates.ids, (std::vector<uint64_t>{5}));

  b = batch_for("anything");
  b.candidates.push(5, 2.0f);
  b.candidates.push(6, 0.0f);
  b.graph_expand = true;
  b.depth = 0;  // read as one hop
  runtime.run_tier2(b, budgets(10, 10));
  // Refinement keeps 5, then the expansion of both incoming candidates follows: 5 and 6, then 4
  // and 6 around 5, then 5 and 7 around 6; the neighbour 4 scores 0.4.
  EXPECT_EQ(b.candidates.ids, (std::vector<uint64_t>{5, 5, 6, 4, 6, 5, 7}));
  EXPECT_EQ(b.candidates.scores[3], 0.4f);

  b = batch_for("lang:en");
  b.candidates.push(5, 2.0f);
  b.candidates.push(6, 3.0f);
  b.candidates.push(9, 0.0f);
  runtime.run_tier2(b, budgets(10, 1));
  // The filter keeps English 5 and 9 (the zero score included) and drops German 6; the tier-2
  // budget of 1 leaves 5.
  EXPECT_EQ(b.candidates.ids, (std::vector<uint64_t>{5}));
}

// With seven segments, a segment's BM25 result must equal the whole-table ranking restricted to
// ids congruent to the segment modulo 7, cut to k; segment 9 does not exist and gives nothing.
TEST(RuntimeSegments, SegmentBm25IsTheFullRankingKeptToTheSegment) {
  RetrievalRuntime runtime;
  std::mt19937 rng(22);
  const char* words[] = {"fish", "chips", "salt", "vinegar", "peas"};
  std::vector<IngestDoc> docs;
  for (int i = 0; i < 600; ++i) {
    std::string text;
    // Each document gets one to six words, drawn from five.
    for (int w = 0; w < 1 + static_cast<int>(rng() % 6); ++w) {
      text += words[rng() % 5];
      text += ' ';
    }
    docs.push_back(doc(text, random_vector(rng, 4)));
  }
  runtime.corpus.add_documents("t", std::move(docs), 7, {});
  const TableCorpus& t = *runtime.corpus.table("t");
  for (const char* query : {"fish", "salt peas", "vinegar fish chips", "absent"}) {
    const core::CandidateSet whole =
        index::sparse::bm25_search(t.bm25, query, 1.2f, 0.75f, 600);
    for (uint32_t segment : {0u, 3u, 6u, 9u}) {
      for (uint32_t k : {1u, 5u, 80u, 1000u}) {
        core::CandidateSet expected;
        for (size_t i = 0; i < whole.size() && expected.size() < k; ++i) {
          if (whole.ids[i] % 7 == segment) expected.push(whole.ids[i], whole.scores[i]);
        }
        EXPECT_EQ(runtime.segment_candidates("t", segment, query, budgets(k)), expected)
            << query << " segment " << segment << " k " << k;
      }
    }
  }
  EXPECT_TRUE(runtime.segment_candidates("missing", 0, "fish", budgets(5)).empty());
}

// Forty queries run serially and then across TBB threads must give identical results; each thread
// writes its own two slots, dense at 2i and BM25 at 2i + 1, which is the serial push order, and i
// % 6 also asks for segment 5 although the table has five segments.
TEST(RuntimeSegments, SearchesFromManyThreadsMatchOneThread) {
  RetrievalRuntime runtime;
  std::mt19937 rng(23);
  std::vector<IngestDoc> docs = vector_docs(rng, 400, 8);
  for (size_t i = 0; i < docs.size(); ++i) docs[i].text += i % 2 ? " odd" : " even";
  runtime.corpus.add_documents("t", std::move(docs), 5, {});
  std::vector<std::vector<float>> queries;
  for (int i = 0; i < 40; ++i) queries.push_back(random_vector(rng, 8));
  std::vector<core::CandidateSet> serial;
  for (size_t i = 0; i < queries.size(); ++i) {
    serial.push_back(runtime.segment_dense_candidates("t", i % 6, queries[i], 10));
    serial.push_back(runtime.segment_candidates("t", i % 6, i % 2 ? "odd doc" : "even", budgets(10)));
  }
  std::vector<core::CandidateSet> parallel(serial.size());
  tbb::parallel_for(size_t{0}, queries.size(), [&](size_t i) {
    parallel[2 * i] = runtime.segment_dense_candidates("t", i % 6, queries[i], 10);
    parallel[2 * i + 1] = runtime.segment_candidates("t", i % 6, i % 2 ? "odd doc" : "even", budgets(10));
  });
  EXPECT_EQ(parallel, serial);
  // Guards against a comparison of empty results.
  EXPECT_FALSE(serial[0].empty());
}

}  // namespace
}  // namespace nyvalo::corpus_test
