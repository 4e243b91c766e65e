#include "core/candidate.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace nyvalo::core {

CandidateSet CandidateSet::with_capacity(size_t n) {
  CandidateSet set;
  set.ids.reserve(n);
  set.scores.reserve(n);
  return set;
}

uint32_t score_order_key(float score, bool nan_low) {
  if (std::isnan(score)) return nan_low ? 0u : 0xFFFFFFFFu;
  if (score == 0.0f) score = 0.0f;  // -0 ties with +0
  uint32_t bits = std::bit_cast<uint32_t>(score);
  // Negative numbers: flip all bits; positive: set the sign bit. -inf maps above 0, +inf below max.
  return (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
}

namespace {

struct SortEntry {
  uint32_t key;
  uint64_t id;
  float score;
};

}  // namespace

void CandidateSet::sort_by_score(bool descending) {
  const size_t n = size();
  std::vector<SortEntry> entries(n);
  for (size_t i = 0; i < n; ++i) {
    // Descending puts NaN last by giving it the smallest key; ascending by the largest.
    entries[i] = {score_order_key(scores[i], descending), ids[i], scores[i]};
  }
  if (descending) {
    std::stable_sort(entries.begin(), entries.end(), [](const SortEntry& a, const SortEntry& b) {
      return a.key != b.key ? a.key > b.key : a.id < b.id;
    });
  } else {
    std::stable_sort(entries.begin(), entries.end(), [](const SortEntry& a, const SortEntry& b) {
      return a.key != b.key ? a.key < b.key : a.id < b.id;
    });
  }
  ids.resize(n);
  scores.resize(n);
  for (size_t i = 0; i < n; ++i) {
    ids[i] = entries[i].id;
    scores[i] = entries[i].score;
  }
}

CandidateSet CandidateSet::slice_range(size_t offset, size_t limit) const {
  CandidateSet out;
  const size_t n = size();
  if (offset >= n) return out;
  const size_t end = limit > n - offset ? n : offset + limit;
  out.ids.assign(ids.begin() + offset, ids.begin() + end);
  out.scores.assign(scores.begin() + offset, scores.begin() + end);
  return out;
}

void CandidateSet::remove_ids(const std::unordered_set<uint64_t>& excluded) {
  if (excluded.empty()) return;
  const size_t n = size();
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    if (excluded.count(ids[i])) continue;
    ids[kept] = ids[i];
    scores[kept] = scores[i];
    ++kept;
  }
  ids.resize(kept);
  scores.resize(kept);
}

void CandidateSet::reorder(std::span<const size_t> positions) {
  const size_t n = size();
  CandidateSet out = with_capacity(positions.size());
  for (size_t p : positions) {
    if (p < n) out.push(ids[p], scores[p]);
  }
  *this = std::move(out);
}

}  // namespace nyvalo::core
