// CandidateSet: the ranked result list that every retriever produces and every later step consumes.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_set>
#include <vector>

namespace nyvalo::core {

// Two parallel lists: ids[i] scored scores[i] (larger is better). Ids may repeat.
// The set owns both lists; the JSON reader is the only way to get lists of unequal length.
struct CandidateSet {
  std::vector<uint64_t> ids;
  std::vector<float> scores;

  static CandidateSet with_capacity(size_t n);

  size_t size() const { return ids.size() < scores.size() ? ids.size() : scores.size(); }
  bool empty() const { return size() == 0; }

  void push(uint64_t id, float score) {
    ids.push_back(id);
    scores.push_back(score);
  }

  // Stable sort by score, ties (equal scores) by ascending id, on total-order keys: a comparison
  // sort below kRadixSortMin pairs, a radix sort from there on (the same order). A NaN score is
  // placed after every number in both directions, NaNs among themselves by ascending id. Cuts
  // both lists to the shorter one.
  void sort_by_score(bool descending);

  // Pairs at positions offset .. min(offset + limit, size) - 1.
  CandidateSet slice_range(size_t offset, size_t limit) const;

  // Drops every pair whose id is in `excluded`, keeping the order of the rest.
  void remove_ids(const std::unordered_set<uint64_t>& excluded);

  // Rebuilds the set from the given positions; positions out of range are skipped.
  void reorder(std::span<const size_t> positions);
  void retain_indices(std::span<const size_t> positions) { reorder(positions); }

  bool operator==(const CandidateSet&) const = default;
};

// Below this many pairs sort_by_score uses the comparison sort: the radix sort's nine passes over
// a 72 KB count table cost more than the comparisons up to about 1400 pairs (bench_candidate).
inline constexpr size_t kRadixSortMin = 1000;

// How sort_by_score sorts; the two ways give the same order. For tests and benchmarks.
enum class ScoreSortPath : uint8_t { kAuto, kComparison, kRadix };
void sort_by_score_with(CandidateSet& set, bool descending, ScoreSortPath path);

// Total-order key of a score: larger score, larger key; -0 and +0 share a key; NaN has the
// smallest key when `nan_low`, the largest otherwise. Inline: the sorts and fusions of a search
// compute it for every entry.
inline uint32_t score_order_key(float score, bool nan_low) {
  if (std::isnan(score)) return nan_low ? 0u : 0xFFFFFFFFu;
  if (score == 0.0f) score = 0.0f;  // -0 ties with +0
  const uint32_t bits = std::bit_cast<uint32_t>(score);
  // Negative numbers: flip all bits; positive: set the sign bit. -inf maps above 0, +inf below max.
  return (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
}

}  // namespace nyvalo::core
