// Rank fusion, the CRAG filter and tier-3 rescoring (f32 order, memory first, then the 8-bit
// vector files).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/search/crag.h"
#include "engine/search/fusion.h"
#include "engine/search/rescore.h"
#include "engine/index_build/index_files.h"
#include "engine/index_build/paths.h"
#include "engine/persist/engine_test_util.h"
#include "index/corpus.h"
#include "index/dense/quant_codec.h"
#include "index/dense/snapshot_blob.h"
#include "simd/distance.h"

namespace nyvalo::engine {
namespace {

core::CandidateSet make(std::vector<uint64_t> ids, std::vector<float> scores = {}) {
  if (scores.empty()) scores.assign(ids.size(), 0.0f);
  return core::CandidateSet{std::move(ids), std::move(scores)};
}

float rrf(float r, float k) { return 1.0f / ((r + k) + 1.0f); }

TEST(RrfMergeTest, FirstAppearanceOrderAndSums) {
  const auto fused = fusion::rrf_merge(make({7, 9}), make({9, 4}), 60);
  EXPECT_EQ(fused.ids, (std::vector<uint64_t>{7, 9, 4}));
  EXPECT_EQ(fused.scores[0], rrf(0, 60));
  EXPECT_EQ(fused.scores[1], rrf(1, 60) + rrf(0, 60));
  EXPECT_EQ(fused.scores[2], rrf(1, 60));
  // Rank 0 in both: 2/61 in f32 order.
  const auto both = fusion::rrf_merge(make({5}), make({5}), 60);
  EXPECT_EQ(both.scores[0], rrf(0, 60) + rrf(0, 60));
}

TEST(RrfMergeTest, FusedOrderRanksByScoreFirstListFirstAtTies) {
  // 3 is in both lists; 8 (first list, rank 0) and 6 (second list, rank 0) tie.
  const auto fused = fusion::rrf_fused_order(make({8, 3}), make({6, 3}), 60);
  EXPECT_EQ(fused.ids, (std::vector<uint64_t>{3, 8, 6}));
  EXPECT_EQ(fused.scores[0], rrf(1, 60) + rrf(1, 60));
  EXPECT_EQ(fused.scores[1], fused.scores[2]);
}

TEST(RrfMergeTest, EmptyListsRepeatsAndTierOneFirst) {
  EXPECT_TRUE(fusion::rrf_merge(make({}), make({}), 60).empty());
  const auto only_second = fusion::rrf_merge(make({}), make({3}), 1);
  EXPECT_EQ(only_second.ids, std::vector<uint64_t>{3});
  EXPECT_EQ(only_second.scores[0], 0.5f);
  // A repeated id collects both contributions; tier-2-only ids follow every tier-1 id.
  const auto repeated = fusion::rrf_merge(make({1, 2, 1}, {0.0f, 100.0f, 0.0f}), make({8, 2}), 60);
  EXPECT_EQ(repeated.ids, (std::vector<uint64_t>{1, 2, 8}));
  EXPECT_EQ(repeated.scores[0], rrf(0, 60) + rrf(2, 60));
}

// Lists long enough to be fused through a table of ids rather than a scan: the same sums and
// first-appearance order as a plain reference, repeats and ids of the second list only included.
TEST(RrfMergeTest, LongListsFuseAsShortOnesDo) {
  std::vector<uint64_t> first;
  std::vector<uint64_t> second;
  for (uint64_t r = 0; r < 90; ++r) first.push_back((r * 7919) % 113 << 33);
  for (uint64_t r = 0; r < 70; ++r) second.push_back((r * 104729) % 151 << 33);
  std::vector<uint64_t> ids;
  std::vector<float> scores;
  for (const std::vector<uint64_t>* list : {&first, &second}) {
    for (size_t r = 0; r < list->size(); ++r) {
      const auto at = std::find(ids.begin(), ids.end(), (*list)[r]);
      if (at == ids.end()) {
        ids.push_back((*list)[r]);
        scores.push_back(rrf(static_cast<float>(r), 60));
      } else {
        scores[static_cast<size_t>(at - ids.begin())] += rrf(static_cast<float>(r), 60);
      }
    }
  }
  const auto fused = fusion::rrf_merge(make(first), make(second), 60);
  EXPECT_EQ(fused.ids, ids);
  EXPECT_EQ(fused.scores, scores);
  const auto ranked = fusion::rrf_ranked(make(first), make(second), 60, 90);
  EXPECT_EQ(ranked, fusion::rrf_fused_order(make(first), make(second), 60));
}

// Fused at depth 2: the heads fused and ranked, then the rest rank by rank, each id once, with
// scores below every head score; a longer list changes nothing above its extra entries.
TEST(RrfMergeTest, RankedAtDepthFusesTheHeadsThenFollowsTheRanks) {
  const auto ranked = fusion::rrf_ranked(make({1, 2, 3, 4, 5}), make({2, 6, 4, 7}), 60, 2);
  EXPECT_EQ(ranked.ids, (std::vector<uint64_t>{2, 1, 6, 3, 4, 7, 5}));
  EXPECT_EQ(ranked.scores[0], rrf(1, 60) + rrf(0, 60));
  EXPECT_EQ(ranked.scores[3], rrf(2, 60));  // 3 and 4 at rank 2, the first list's first
  EXPECT_EQ(ranked.scores[4], rrf(2, 60));
  EXPECT_EQ(ranked.scores[5], rrf(3, 60));  // 4 at rank 3 of the first list is not repeated
  EXPECT_EQ(ranked.scores[6], rrf(4, 60));
  for (size_t i = 0; i + 1 < ranked.size(); ++i) EXPECT_GE(ranked.scores[i], ranked.scores[i + 1]);
  // With k = 1 a head entry of one list at the last head rank still outranks every tail entry.
  const auto small_k = fusion::rrf_ranked(make({1, 2, 3}), make({4, 5, 6}), 1, 2);
  EXPECT_EQ(small_k.ids, (std::vector<uint64_t>{1, 4, 2, 5, 3, 6}));
  EXPECT_GT(small_k.scores[3], small_k.scores[4]);
  const auto shorter = fusion::rrf_ranked(make({1, 2, 3}), make({2, 6, 4}), 60, 2);
  EXPECT_EQ(shorter.ids, std::vector<uint64_t>(ranked.ids.begin(), ranked.ids.begin() + 5));
  // Lists no deeper than the depth: the fused order.
  EXPECT_EQ(fusion::rrf_ranked(make({8, 3}), make({6, 3}), 60, 5).ids,
            fusion::rrf_fused_order(make({8, 3}), make({6, 3}), 60).ids);
}

// A list fused with a prefix of itself (what tier 2 hands back when it only cuts tier 1): the head
// as the fused order of the two heads, the rest in rank order at their own contribution, cut at
// the limit but never inside the head; a list with a repeated id sums the repeats as the general
// fusion does.
TEST(RrfMergeTest, ListFusedWithItsPrefix) {
  std::vector<uint64_t> ids;
  for (uint64_t r = 0; r < 50; ++r) ids.push_back((r * 7919) % 113 << 33);
  struct Case {
    size_t length, prefix, depth, limit;
  };
  for (const Case& c : {Case{50, 50, 20, SIZE_MAX}, Case{50, 20, 20, 30}, Case{50, 50, 20, 5}, Case{12, 12, 20, SIZE_MAX},
                        Case{40, 7, 20, 40}, Case{50, 0, 20, SIZE_MAX}, Case{1, 1, 20, 1}, Case{50, 30, 0, 7}}) {
    SCOPED_TRACE(::testing::Message() << c.length << " " << c.prefix << " " << c.depth << " " << c.limit);
    const core::CandidateSet list = make(std::vector<uint64_t>(ids.begin(), ids.begin() + c.length));
    const core::CandidateSet prefix = make(std::vector<uint64_t>(ids.begin(), ids.begin() + c.prefix));
    const core::CandidateSet ranked = fusion::rrf_ranked(list, prefix, 60, c.depth, c.limit);
    const size_t head = std::min(c.depth, c.length);
    const core::CandidateSet fused_head =
        fusion::rrf_fused_order(make(std::vector<uint64_t>(ids.begin(), ids.begin() + head)),
                                make(std::vector<uint64_t>(ids.begin(), ids.begin() + std::min(head, c.prefix))), 60);
    ASSERT_EQ(ranked.size(), std::max(head, std::min(c.limit, c.length)));
    for (size_t r = 0; r < ranked.size(); ++r) {
      EXPECT_EQ(ranked.ids[r], r < head ? fused_head.ids[r] : ids[r]);
      EXPECT_EQ(ranked.scores[r], r < head ? fused_head.scores[r] : rrf(static_cast<float>(r), 60));
    }
  }
  const core::CandidateSet repeated = make({4, 9, 4});
  const core::CandidateSet fused = fusion::rrf_ranked(repeated, make({4, 9}), 60, 20);
  EXPECT_EQ(fused.ids, (std::vector<uint64_t>{4, 9}));
  EXPECT_EQ(fused.scores[0], (rrf(0, 60) + rrf(2, 60)) + rrf(0, 60));
}

TEST(CragTest, KeepsUpperHalfInOrder) {
  core::CandidateSet one = make({1}, {0.3f});
  advanced::apply_crag(one);
  EXPECT_EQ(one.ids, std::vector<uint64_t>{1});
  core::CandidateSet four = make({1, 2, 3, 4}, {0.1f, 0.4f, 0.2f, 0.3f});
  advanced::apply_crag(four);
  EXPECT_EQ(four, make({2, 4}, {0.4f, 0.3f}));
  core::CandidateSet equal = make({1, 2, 3, 4}, {0.5f, 0.5f, 0.5f, 0.5f});
  advanced::apply_crag(equal);
  EXPECT_EQ(equal.size(), 4u);
  core::CandidateSet five = make({1, 2, 3, 4, 5}, {5, 1, 4, 2, 3});
  advanced::apply_crag(five);
  EXPECT_EQ(five.ids, (std::vector<uint64_t>{1, 3, 5}));
}

TEST(CragTest, NaNScoresNeverBreakTheOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  core::CandidateSet set = make({1, 2, 3, 4, 5}, {nan, 0.2f, nan, 0.9f, 0.5f});
  advanced::apply_crag(set);  // ascending: 0.2 0.5 0.9 nan nan; median 0.9
  EXPECT_EQ(set.ids, std::vector<uint64_t>{4});
  core::CandidateSet mostly_nan = make({1, 2, 3}, {nan, nan, 0.5f});
  advanced::apply_crag(mostly_nan);  // median NaN: unchanged
  EXPECT_EQ(mostly_nan.size(), 3u);
}

class Tier3Test : public testing::RootDir {};

TEST_F(Tier3Test, InMemoryVectorsInF32OrderShorterLength) {
  index::CorpusStore corpus;
  index::IngestDoc a;
  a.text = "a";
  a.vector = std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
  index::IngestDoc b;
  b.text = "b";
  b.vector = std::vector<float>{1.0f, -1.0f, 0.25f, 3.0f, 9.0f, 9.0f};
  index::IngestDoc c;
  c.text = "c no vector";
  corpus.insert_stored("t", 1, a, 4);
  corpus.insert_stored("t", 2, b, 4);
  corpus.insert_stored("t", 3, c, 4);
  core::Batch batch;
  batch.table = "t";
  batch.query_vector = std::vector<float>{0.3f, 0.7f, 0.1f, 0.9f};
  batch.candidates = make({1, 2, 3}, {0.0f, 0.0f, 5.0f});
  lowering::tier3_rescore(batch, {100, 100, 2}, corpus, {}, nullptr);
  const float da = simd::distance::dot_f32(*batch.query_vector, std::span(*a.vector).first(4));
  const float db = simd::distance::dot_f32(*batch.query_vector, std::span(*b.vector).first(4));
  // Id 3 keeps its old score 5 and ranks first; the cut keeps two.
  ASSERT_EQ(batch.candidates.size(), 2u);
  EXPECT_EQ(batch.candidates.ids[0], 3u);
  EXPECT_EQ(batch.candidates.scores[1], std::max(da, db));
}

TEST_F(Tier3Test, NoVectorLeavesOrderAndNoHeldVectorsOnlySorts) {
  index::CorpusStore corpus;
  core::Batch batch;
  batch.table = "t";
  batch.candidates = make({1, 2, 3}, {0.1f, 0.3f, 0.2f});
  lowering::tier3_rescore(batch, {10, 10, 1}, corpus, {}, nullptr);
  EXPECT_EQ(batch.candidates.size(), 3u);  // no query vector: untouched
  batch.query_vector = std::vector<float>{1.0f};
  lowering::tier3_rescore(batch, {10, 10, 2}, corpus, {}, nullptr);
  EXPECT_EQ(batch.candidates, make({2, 3}, {0.3f, 0.2f}));
}

TEST_F(Tier3Test, QuantisedFilesWhenMemoryHasNoVector) {
  index::CorpusStore corpus;
  std::vector<index::dense::VectorPair> pairs;
  pairs.push_back({10, {1.0f, 0.0f}});
  pairs.push_back({11, {0.0f, 1.0f}});
  auto snapshot = index::dense::QuantVectorSnapshot::from_pairs(pairs);
  ASSERT_TRUE(snapshot);
  const persist::Path file = root_ / "seg.quant.bin";
  ASSERT_TRUE(index::dense::quant_codec::write_snapshot_file(file, *snapshot));
  core::Batch batch;
  batch.table = "t";
  batch.query_vector = std::vector<float>{0.0f, 2.0f};
  batch.candidates = make({10, 11, 12}, {0.5f, 0.1f, 0.7f});
  storage::cache::StorageCaches caches = storage::cache::StorageCaches::default_from_env();
  const std::vector<persist::Path> files{file};
  lowering::tier3_rescore(batch, {10, 10, 10}, corpus, files, &caches);
  ASSERT_EQ(batch.candidates.size(), 3u);
  EXPECT_EQ(batch.candidates.ids[0], 11u);
  EXPECT_NEAR(batch.candidates.scores[0], 2.0f, 0.05f);
  EXPECT_EQ(batch.candidates.ids[1], 12u);  // no vector: keeps 0.7
  // A damaged file rescores nothing.
  write(file, "garbage");
  caches.invalidate_index_blob(file);
  batch.candidates = make({10, 11}, {0.5f, 0.1f});
  lowering::tier3_rescore(batch, {10, 10, 10}, corpus, files, &caches);
  EXPECT_EQ(batch.candidates, make({10, 11}, {0.5f, 0.1f}));
}

}  // namespace
}  // namespace nyvalo::engine
