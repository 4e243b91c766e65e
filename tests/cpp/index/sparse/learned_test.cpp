/*
 * Tests for the learned sparse index and its top-k search. The index turns term weights into
 * per-term posting lists of document ids and weights, interning each kept term to a dense id.
 * `encode_query` maps weights to those ids without adding terms, and `weighted_wand_topk` ranks
 * documents by dot product over the lists. Snapshots carry the interner, postings and document
 * count out and back in. The search is checked against hand-worked scores, a brute-force reference
 * over random data, and its caps on query terms and, in seismic mode, on list length.
 */
#include "index/sparse/learned.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace nyvalo::index::sparse {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Builds the term names "t0", "t1", … that the random and bulk tests share between documents and
// queries.
std::string term_name(int n) {
  std::string name = "t";
  name.append(std::to_string(n));
  return name;
}

SparseWeightMap weights(std::initializer_list<std::pair<const char*, float>> items) {
  SparseWeightMap map;
  for (const auto& [t, w] : items) map.emplace(t, w);
  return map;
}

// An empty document still counts toward `doc_count` but adds no postings. Zero, negative zero, NaN
// and infinite weights are dropped before interning, so only "c" gets an id.
TEST(SparseIndexTest, AddDocumentSkipsZeroAndNonFiniteWeights) {
  SparseWeightedIndex index;
  index.add_document(7, {});
  EXPECT_EQ(index.doc_count, 1u);
  EXPECT_TRUE(index.postings.empty());
  index.add_document(8, weights({{"a", 0.0f}, {"b", -0.0f}, {"c", 0.5f}, {"d", kNaN}, {"e", kInf}}));
  EXPECT_EQ(index.doc_count, 2u);
  ASSERT_EQ(index.interner.terms, (std::vector<std::string>{"c"}));
  const SparsePostingList& c = index.postings.at(0);
  EXPECT_EQ(c.ids, (std::vector<uint64_t>{8}));
  EXPECT_EQ(c.weights, (std::vector<float>{0.5f}));
  // Interning a known term returns its existing id, and a new term takes the next dense id, here
  // 1.
  EXPECT_EQ(index.interner.intern("c"), 0u);
  EXPECT_EQ(index.interner.intern("new"), 1u);
}

// Query encoding only looks terms up: unknown terms, zero weights and NaN weights vanish, and the
// vocabulary stays at one term.
TEST(SparseIndexTest, EncodeQueryNeverInterns) {
  SparseWeightedIndex empty;
  EXPECT_TRUE(empty.encode_query(weights({{"x", 1.0f}})).empty());
  SparseWeightedIndex index;
  index.add_document(1, weights({{"x", 1.0f}}));
  const SparseQuery q =
      index.encode_query(weights({{"x", 2.0f}, {"unknown", 1.0f}, {"x2", 0.0f}}));
  EXPECT_EQ(q, (SparseQuery{{0u, 2.0f}}));
  EXPECT_TRUE(index.encode_query(weights({{"x", kNaN}})).empty());
  EXPECT_EQ(index.interner.terms.size(), 1u);
  EXPECT_TRUE(weighted_wand_topk(index.postings, index.encode_query(weights({{"unknown", 1.0f}})),
                                 10, false)
                  .empty());
}

// Loading a snapshot sorts each list by id and carries the weights along. It drops non-finite
// postings, such as the NaN at id 4, and drops lists whose term id is past the vocabulary, such as
// 7 with three terms.
TEST(SparseIndexTest, SnapshotRoundTripSortsAndRebuildsIds) {
  SparseSnapshot snap;
  snap.interner.terms = {"a", "b", "a"};
  snap.postings[0].ids = {9, 3, 5};
  snap.postings[0].weights = {0.9f, 0.3f, 0.5f};
  snap.postings[2].ids = {4, 1};
  snap.postings[2].weights = {kNaN, 1.0f};
  snap.postings[7].ids = {1};  // beyond the vocabulary
  snap.postings[7].weights = {1.0f};
  snap.doc_count = 12;
  const SparseWeightedIndex index = SparseWeightedIndex::from_snapshot(snap);
  EXPECT_EQ(index.doc_count, 12u);
  EXPECT_EQ(index.interner.ids.at("a"), 2u);  // a term listed twice maps to its later position
  EXPECT_EQ(index.interner.ids.at("b"), 1u);
  EXPECT_EQ(index.postings.at(0).ids, (std::vector<uint64_t>{3, 5, 9}));
  EXPECT_EQ(index.postings.at(0).weights, (std::vector<float>{0.3f, 0.5f, 0.9f}));
  EXPECT_EQ(index.postings.at(2).ids, (std::vector<uint64_t>{1}));
  EXPECT_FALSE(index.postings.contains(7));
  const SparseSnapshot copy = index.snapshot();
  EXPECT_EQ(copy.interner, index.interner);
  EXPECT_EQ(copy.postings, index.postings);
}

// Encodes the weight map against the index's own vocabulary, then runs the top-k search over its
// postings.
core::CandidateSet search(const SparseWeightedIndex& index, const SparseWeightMap& q, size_t k,
                          bool seismic = false) {
  return weighted_wand_topk(index.postings, index.encode_query(q), k, seismic);
}

// With query a=1 and b=1, documents 1, 2 and 4 all score 3 (1+2, 3, 3) and document 3 scores 1.5.
// The tie is ordered by ascending id, so k=2 keeps 1 and 2.
TEST(WeightedWandTest, ScoresTiesAndLimits) {
  SparseWeightedIndex index;
  index.add_document(1, weights({{"a", 1.0f}, {"b", 2.0f}}));
  index.add_document(2, weights({{"a", 3.0f}}));
  index.add_document(3, weights({{"b", 1.5f}}));
  index.add_document(4, weights({{"a", 3.0f}}));
  EXPECT_TRUE(search(index, weights({{"a", 1.0f}}), 0).empty());
  EXPECT_TRUE(weighted_wand_topk(index.postings, {}, 5, false).empty());

  const core::CandidateSet all = search(index, weights({{"a", 1.0f}, {"b", 1.0f}}), 100);
  EXPECT_EQ(all.ids, (std::vector<uint64_t>{1, 2, 4, 3}));
  EXPECT_EQ(all.scores, (std::vector<float>{3.0f, 3.0f, 3.0f, 1.5f}));
  const core::CandidateSet two = search(index, weights({{"a", 1.0f}, {"b", 1.0f}}), 2);
  EXPECT_EQ(two.ids, (std::vector<uint64_t>{1, 2}));
  // A huge k is not an error: the result holds every document that has "a", which is three.
  EXPECT_EQ(search(index, weights({{"a", 1.0f}}), std::numeric_limits<size_t>::max()).size(), 3u);
}

TEST(WeightedWandTest, NonFiniteQueryWeightsAreDropped) {
  // A query built by hand may carry NaN or infinite weights: those terms count as absent, so no
  // NaN score reaches the result and the other terms still rank every document.
  SparseWeightedIndex index;
  // Document 1 carries b=-1. If the bad weight on b were used, document 1 would drop below 1, or
  // document 3 would appear with a non-finite score.
  index.add_document(1, weights({{"a", 1.0f}, {"b", -1.0f}}));
  index.add_document(2, weights({{"a", 2.0f}}));
  index.add_document(3, weights({{"b", 3.0f}}));
  const uint32_t a = index.interner.ids.at("a");
  const uint32_t b = index.interner.ids.at("b");
  for (const float bad : {kNaN, kInf, -kInf}) {
    const core::CandidateSet got =
        weighted_wand_topk(index.postings, SparseQuery{{b, bad}, {a, 1.0f}}, 10, false);
    EXPECT_EQ(got.ids, (std::vector<uint64_t>{2, 1})) << bad;
    EXPECT_EQ(got.scores, (std::vector<float>{2.0f, 1.0f})) << bad;
  }
}

// Each fifth document has "neg" = -2-id, which the query weight -1 turns into +2+id. Document 40
// scores 0.6+42, 35 scores 0.1+37 and 30 scores 0.3+32. Every other document gets at most 0.7 from
// "pos".
TEST(WeightedWandTest, NegativeWeightsKeepTheTopKExact) {
  // A list of only negative weights has bound 0; a negative query weight bounds by the most
  // negative posting, so documents holding it are not skipped.
  SparseWeightedIndex index;
  for (uint64_t id = 1; id <= 40; ++id) {
    SparseWeightMap w;
    w.emplace("pos", 0.1f * static_cast<float>(id % 7 + 1));
    if (id % 5 == 0) w.emplace("neg", -2.0f - static_cast<float>(id));
    index.add_document(id, w);
  }
  const core::CandidateSet got =
      search(index, weights({{"pos", 1.0f}, {"neg", -1.0f}}), 3);
  // Documents 35, 40 score 35+ and 40+ from "neg".
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got.ids[0], 40u);
  EXPECT_EQ(got.ids[1], 35u);
  EXPECT_EQ(got.ids[2], 30u);
}

// Plain dot products over the lists, for reference.
core::CandidateSet naive(const SparsePostingMap& postings, const SparseQuery& query, size_t k) {
  // Sums query weight times posting weight for every document in every matching list, with no
  // pruning, as the exact answer.
  std::unordered_map<uint64_t, float> totals;
  for (const auto& [term, q] : query) {
    const auto it = postings.find(term);
    if (it == postings.end()) continue;
    for (size_t i = 0; i < it->second.size(); ++i) totals[it->second.ids[i]] += q * it->second.weights[i];
  }
  core::CandidateSet out;
  for (const auto& [id, s] : totals) out.push(id, s);
  // Sorted and cut to k through the same CandidateSet calls the search result uses, so sizes and
  // score order line up.
  out.sort_by_score(true);
  return out.slice_range(0, k);
}

// Only scores are compared, not ids. Ties in the reference come out in hash-map order, so
// equal-scoring documents may legitimately swap places.
TEST(WeightedWandTest, MatchesNaiveDotProducts) {
  std::mt19937 rng(4);
  std::geometric_distribution<int> term(0.15);
  std::normal_distribution<float> weight(0.5f, 1.0f);
  SparseWeightedIndex index;
  for (uint64_t id = 0; id < 600; ++id) {
    SparseWeightMap w;
    // The geometric draw can repeat a term within one document, so insert_or_assign keeps one
    // weight per term.
    for (int i = 0; i < 6; ++i) w.insert_or_assign(term_name(term(rng)), weight(rng));
    index.add_document(id, w);
  }
  for (int q = 0; q < 30; ++q) {
    SparseWeightMap w;
    for (int i = 0; i < 1 + q % 5; ++i) w.insert_or_assign(term_name(term(rng)), weight(rng));
    const SparseQuery query = index.encode_query(w);
    // k runs from a single winner to more results than most small queries can reach, which
    // exercises both pruning and exhaustion.
    for (const size_t k : {1u, 4u, 25u}) {
      const core::CandidateSet got = weighted_wand_topk(index.postings, query, k, false);
      const core::CandidateSet want = naive(index.postings, query, k);
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_NEAR(got.scores[i], want.scores[i], 1e-4f) << q << " k=" << k << " at " << i;
      }
    }
  }
}

// The query has 300 terms, each matching exactly one document. At most 256 terms are kept,
// strongest first, so the result size shows how many survived.
TEST(WeightedWandTest, KeepsThe256StrongestQueryTerms) {
  SparseWeightedIndex index;
  SparseQuery query;
  for (uint32_t i = 0; i < 300; ++i) {
    SparseWeightMap w;
    w.emplace(term_name(static_cast<int>(i)), 1.0f);
    index.add_document(i, w);
    // Terms 0..49 weigh 1, the rest 2: the 250 heavy ones and the first 6 light ones survive.
    query.emplace_back(i, i < 50 ? 1.0f : 2.0f);
  }
  const core::CandidateSet got = weighted_wand_topk(index.postings, query, 1000, false);
  ASSERT_EQ(got.size(), 256u);
  std::vector<uint64_t> ids = got.ids;
  std::sort(ids.begin(), ids.end());
  // The light terms that survive are the first six, 0 through 5. After them, the sorted ids jump
  // straight to 50, the first heavy term.
  for (uint64_t i = 0; i < 6; ++i) EXPECT_EQ(ids[i], i);
  EXPECT_EQ(ids[6], 50u);
}

// In seismic mode, a list is cut to its 512 heaviest postings. At length 513 exactly one posting
// goes, the lightest, document 0, while the tied documents 1 and 2 both stay.
TEST(WeightedWandTest, SeismicBoundsLongListsToTheHeaviest512) {
  for (const size_t length : {512u, 513u}) {
    SparseWeightedIndex index;
    for (uint64_t id = 0; id < length; ++id) {
      SparseWeightMap w;
      // Document 0 is the lightest; documents 1 and 2 tie on weight.
      w.emplace("t", id == 0 ? 0.001f : (id <= 2 ? 0.5f : 1.0f + static_cast<float>(id)));
      index.add_document(id, w);
    }
    const auto full = search(index, weights({{"t", 1.0f}}), 10000, false);
    const auto bounded = search(index, weights({{"t", 1.0f}}), 10000, true);
    EXPECT_EQ(full.size(), length);
    EXPECT_EQ(bounded.size(), 512u);
    const bool has_zero = std::find(bounded.ids.begin(), bounded.ids.end(), 0u) != bounded.ids.end();
    EXPECT_EQ(has_zero, length == 512u);
    // The cut applies only during search; the stored list keeps all of its postings.
    EXPECT_EQ(index.postings.at(0).size(), length);  // the index is never changed
  }
}

}  // namespace
}  // namespace nyvalo::index::sparse
