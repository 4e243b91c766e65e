/*
 * Tests CandidateSet, which holds parallel lists of ids and scores, and its sort. The sort orders
 * by score in either direction and breaks ties by ascending id. NaN scores go last in both
 * directions, ordered by id among themselves. sort_by_score_with selects the comparison or the
 * radix path explicitly. The tests require both paths and the default to give the same ids and
 * bit-identical scores, including sizes on both sides of kRadixSortMin. Slicing, removing ids and
 * reordering by positions are covered as well.
 */
#include "core/candidate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <iterator>
#include <limits>
#include <random>

using nyvalo::core::CandidateSet;

namespace {

// Builds a set pair by pair through push, in the order given.
CandidateSet make(std::initializer_list<std::pair<uint64_t, float>> pairs) {
  CandidateSet set;
  for (auto [id, score] : pairs) set.push(id, score);
  return set;
}

}  // namespace

TEST(CandidateSet, SortBreaksTiesByAscendingIdInBothDirections) {
  // Descending puts 9 (score 2.0) first, then the two 1.0 scores as ids 3, 5. Ascending gives 3,
  // 5, 9: ties still go by ascending id rather than being reversed.
  CandidateSet set = make({{5, 1.0f}, {3, 1.0f}, {9, 2.0f}});
  set.sort_by_score(true);
  EXPECT_EQ(set.ids, (std::vector<uint64_t>{9, 3, 5}));
  set.sort_by_score(false);
  EXPECT_EQ(set.ids, (std::vector<uint64_t>{3, 5, 9}));
}

TEST(CandidateSet, SortKeepsInputOrderOfIdenticalPairsAndTiesSignedZeros) {
  // -0.0 and 0.0 tie, so id 2 sorts before id 4. The two identical (2, 0.0) pairs stay in their
  // input order.
  CandidateSet set = make({{4, -0.0f}, {2, 0.0f}, {2, 0.0f}, {1, 0.5f}});
  set.sort_by_score(true);
  EXPECT_EQ(set.ids, (std::vector<uint64_t>{1, 2, 2, 4}));
}

TEST(CandidateSet, SortCutsToTheShorterList) {
  CandidateSet set;
  set.ids = {1, 2, 3};
  set.scores = {0.1f, 0.9f};
  // With three ids and two scores only two pairs survive and id 3 is dropped. Descending 0.9 then
  // 0.1 gives ids 2, 1.
  set.sort_by_score(true);
  EXPECT_EQ(set.ids, (std::vector<uint64_t>{2, 1}));
  EXPECT_EQ(set.scores.size(), 2u);

  CandidateSet empty;
  empty.sort_by_score(true);
  EXPECT_TRUE(empty.empty());
  CandidateSet one = make({{7, 3.0f}});
  one.sort_by_score(false);
  EXPECT_EQ(one, make({{7, 3.0f}}));
}

TEST(CandidateSet, SortOfAListInOrderKeepsItsBitsAndATieOutOfOrderIsSorted) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float other_nan = std::bit_cast<float>(0x7fc00001u);
  struct Case {
    CandidateSet in;
    bool descending;
    std::vector<uint64_t> ids;
  };
  // Each result must match the comparison path bit for bit, so it also fixes which zero and which
  // NaN payload ends up where. In the third case the tied 4 and 3 swap to ascending id. In the
  // fourth case 5 (score 3.0) moves to the front.
  const Case cases[] = {
      {make({{2, 0.0f}, {2, -0.0f}, {1, -1.0f}, {5, nan}, {5, other_nan}}), true, {2, 2, 1, 5, 5}},
      {make({{3, -0.0f}, {3, 0.0f}, {4, 7.0f}, {1, nan}}), false, {3, 3, 4, 1}},
      {make({{9, 2.0f}, {4, 1.0f}, {3, 1.0f}}), true, {9, 3, 4}},           // a tie with the larger id first
      {make({{9, 2.0f}, {4, 1.0f}, {5, 3.0f}}), true, {5, 9, 4}},           // the last pair out of order
      {make({{1, 1.0f}, {6, nan}, {2, 0.5f}}), false, {2, 1, 6}},           // NaN before a number
  };
  for (const Case& c : cases) {
    CandidateSet set = c.in;
    set.sort_by_score(c.descending);
    EXPECT_EQ(set.ids, c.ids);
    CandidateSet compared = c.in;
    nyvalo::core::sort_by_score_with(compared, c.descending, nyvalo::core::ScoreSortPath::kComparison);
    // Scores are compared as bits because NaN never equals itself and -0.0 equals 0.0 under ==.
    ASSERT_EQ(set.scores.size(), compared.scores.size());
    for (size_t i = 0; i < set.size(); ++i) {
      EXPECT_EQ(std::bit_cast<uint32_t>(set.scores[i]), std::bit_cast<uint32_t>(compared.scores[i])) << i;
    }
  }
}

TEST(CandidateSet, NaNScoresGoLastInBothDirections) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  CandidateSet set = make({{8, nan}, {1, -inf}, {6, 2.0f}, {3, nan}, {2, inf}});
  set.sort_by_score(true);
  EXPECT_EQ(set.ids, (std::vector<uint64_t>{2, 6, 1, 3, 8}));
  set.sort_by_score(false);
  EXPECT_EQ(set.ids, (std::vector<uint64_t>{1, 6, 2, 3, 8}));
}

TEST(CandidateSet, SortOfManyNaNsIsATotalOrder) {
  std::mt19937 rng(7);
  CandidateSet set;
  for (uint64_t i = 0; i < 5000; ++i) {
    // About a third of the scores are NaN and ids are drawn from 0 to 999, so many NaNs share an
    // id.
    float s = (rng() % 3 == 0) ? std::numeric_limits<float>::quiet_NaN() : float(rng() % 50);
    set.push(rng() % 1000, s);
  }
  set.sort_by_score(true);
  ASSERT_EQ(set.size(), 5000u);
  bool seen_nan = false;
  // Once a NaN is seen every later score must be NaN, with ids not decreasing. Before that, scores
  // must not rise, and equal scores must have ids in ascending order.
  for (size_t i = 1; i < set.size(); ++i) {
    const float a = set.scores[i - 1], b = set.scores[i];
    if (std::isnan(a)) seen_nan = true;
    if (seen_nan) {
      ASSERT_TRUE(std::isnan(b));
      ASSERT_LE(set.ids[i - 1], set.ids[i]);
    } else if (!std::isnan(b)) {
      ASSERT_TRUE(a > b || (a == b && set.ids[i - 1] <= set.ids[i]));
    }
  }
}

TEST(CandidateSet, SliceRange) {
  CandidateSet set = make({{1, 5}, {2, 4}, {3, 3}, {4, 2}, {5, 1}});
  // The second argument is clipped to the set: (0, 20) returns the whole set and (3, 10) keeps the
  // last two. A start at the end or a 0 bound gives an empty set. The maximal size_t bound gives 4
  // without overflowing.
  EXPECT_EQ(set.slice_range(0, 20), set);
  EXPECT_TRUE(set.slice_range(5, 20).empty());
  EXPECT_TRUE(set.slice_range(2, 0).empty());
  EXPECT_EQ(set.slice_range(3, 10), make({{4, 2}, {5, 1}}));
  EXPECT_EQ(set.slice_range(1, std::numeric_limits<size_t>::max()).size(), 4u);
}

TEST(CandidateSet, RemoveIdsDropsEveryOccurrence) {
  // Id 1 appears twice and both pairs go. Id 9 is absent and ignored, and an empty list changes
  // nothing.
  CandidateSet set = make({{1, 1}, {2, 2}, {1, 3}, {3, 4}});
  CandidateSet same = set;
  same.remove_ids({});
  EXPECT_EQ(same, set);
  set.remove_ids({1, 9});
  EXPECT_EQ(set, make({{2, 2}, {3, 4}}));
}

TEST(CandidateSet, ReorderRepeatsAndSkipsPositions) {
  CandidateSet set = make({{10, 1}, {11, 2}, {12, 3}});
  // Positions are taken in order. 7 is past the end and is skipped, and position 2 named twice
  // gives a repeated pair.
  std::vector<size_t> positions{2, 0, 7, 2};
  set.reorder(positions);
  EXPECT_EQ(set, make({{12, 3}, {10, 1}, {12, 3}}));
  set.retain_indices({});
  EXPECT_TRUE(set.empty());
}

TEST(CandidateSet, SortMatchesAComparisonSortOnWideIdsAndScores) {
  std::mt19937_64 rng(11);
  for (bool descending : {true, false}) {
    CandidateSet set;
    for (int i = 0; i < 4000; ++i) {
      // A quarter of the ids use all 64 bits and the rest repeat within 0 to 299. Scores reach
      // 6e30 or are small negatives, and both -0.0 and 0.0 occur.
      const uint64_t id = (rng() % 4 == 0) ? rng() : rng() % 300;  // all 64 bits, and many repeats
      const float score = (rng() % 5 == 0) ? -float(rng() % 7) : float(rng() % 7) * 1e30f;
      set.push(id, score);
    }
    std::vector<std::pair<uint64_t, float>> expected;
    for (size_t i = 0; i < set.size(); ++i) expected.emplace_back(set.ids[i], set.scores[i]);
    // The reference is a stable sort by score in the requested direction with ties by ascending
    // id. No NaN is generated here, so < and > give a strict order. -0.0 and 0.0 compare equal and
    // tie by id.
    std::stable_sort(expected.begin(), expected.end(), [&](const auto& a, const auto& b) {
      if (a.second != b.second) return descending ? a.second > b.second : a.second < b.second;
      return a.first < b.first;
    });
    set.sort_by_score(descending);
    for (size_t i = 0; i < expected.size(); ++i) {
      ASSERT_EQ(set.ids[i], expected[i].first) << i;
      ASSERT_EQ(set.scores[i], expected[i].second) << i;
    }
  }
}

TEST(CandidateSet, ComparisonAndRadixSortsGiveTheSameOrderBitForBit) {
  using nyvalo::core::ScoreSortPath;
  using nyvalo::core::sort_by_score_with;
  std::mt19937_64 rng(23);
  // NaNs of both signs, a signalling payload, signed zeros, infinities and the smallest subnormal
  // are mixed with halves from -2 to 2, so ties and special bits are frequent.
  const float specials[] = {
      std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
      std::bit_cast<float>(0x7F800001u),  // a signalling NaN payload
      -0.0f, 0.0f, std::numeric_limits<float>::infinity(),
      -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::denorm_min(), 1.5f};
  // The sizes include the empty set and values just below, at and above kRadixSortMin.
  const size_t sizes[] = {0, 1, 2, 3, 10, 100, nyvalo::core::kRadixSortMin - 1,
                          nyvalo::core::kRadixSortMin, 3000};
  const auto bits = [](const std::vector<float>& scores) {
    std::vector<uint32_t> out;
    for (float s : scores) out.push_back(std::bit_cast<uint32_t>(s));
    return out;
  };
  for (size_t n : sizes) {
    for (bool descending : {true, false}) {
      CandidateSet set;
      for (size_t i = 0; i < n; ++i) {
        const uint64_t id = (rng() % 4 == 0) ? rng() : rng() % 20;  // wide ids and many repeats
        const float score = (rng() % 3 == 0) ? specials[rng() % std::size(specials)]
                                             : float(int(rng() % 9) - 4) * 0.5f;
        set.push(id, score);
      }
      CandidateSet by_comparison = set, by_radix = set, by_default = set;
      sort_by_score_with(by_comparison, descending, ScoreSortPath::kComparison);
      sort_by_score_with(by_radix, descending, ScoreSortPath::kRadix);
      by_default.sort_by_score(descending);
      // Ids and score bits must agree across the comparison, radix and default paths.
      ASSERT_EQ(by_comparison.ids, by_radix.ids) << n << " " << descending;
      ASSERT_EQ(bits(by_comparison.scores), bits(by_radix.scores)) << n << " " << descending;
      ASSERT_EQ(by_default.ids, by_radix.ids) << n << " " << descending;
      ASSERT_EQ(bits(by_default.scores), bits(by_radix.scores)) << n << " " << descending;
    }
  }
}
