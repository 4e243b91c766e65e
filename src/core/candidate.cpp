#include "core/candidate.h"

#include <algorithm>

namespace nyvalo::core {

CandidateSet CandidateSet::with_capacity(size_t n) {
  CandidateSet set;
  set.ids.reserve(n);
  set.scores.reserve(n);
  return set;
}

namespace {

// One pair on its way through the sort: `key` already orders ascending in the wanted direction.
struct SortEntry {
  uint64_t id;
  uint32_t key;
  float score;
};

constexpr int kDigitBits = 11;
constexpr uint32_t kBuckets = 1u << kDigitBits;
// Digits of the id (least significant first), then of the key: an LSD radix sort over (key, id)
// that is stable, so identical pairs keep their input order.
constexpr int kIdDigits = 6;   // ceil(64 / 11)
constexpr int kKeyDigits = 3;  // ceil(32 / 11)
constexpr int kDigits = kIdDigits + kKeyDigits;

inline uint32_t digit_of(const SortEntry& e, int d) {
  if (d < kIdDigits) return static_cast<uint32_t>(e.id >> (d * kDigitBits)) & (kBuckets - 1);
  return (e.key >> ((d - kIdDigits) * kDigitBits)) & (kBuckets - 1);
}

void radix_sort(std::vector<SortEntry>& entries) {
  const size_t n = entries.size();
  if (n < 2) return;
  std::vector<uint32_t> counts(static_cast<size_t>(kDigits) * kBuckets, 0);
  for (const SortEntry& e : entries) {
    for (int d = 0; d < kDigits; ++d) ++counts[d * kBuckets + digit_of(e, d)];
  }
  std::vector<SortEntry> scratch(n);
  for (int d = 0; d < kDigits; ++d) {
    uint32_t* count = &counts[d * kBuckets];
    // A digit that is the same for every entry leaves the order as it is.
    if (count[digit_of(entries[0], d)] == n) continue;
    uint32_t offset = 0;
    for (uint32_t b = 0; b < kBuckets; ++b) {
      const uint32_t c = count[b];
      count[b] = offset;
      offset += c;
    }
    for (const SortEntry& e : entries) scratch[count[digit_of(e, d)]++] = e;
    entries.swap(scratch);
  }
}

// Same order as radix_sort: ascending (key, id), equal pairs in input order.
void comparison_sort(std::vector<SortEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const SortEntry& a, const SortEntry& b) {
    return a.key != b.key ? a.key < b.key : a.id < b.id;
  });
}

// True when the pairs are in the order the sorts give already (a ranked list sorted again).
bool in_score_order(const CandidateSet& set, bool descending) {
  const size_t n = set.size();
  if (n == 0) return true;
  uint32_t before = score_order_key(set.scores[0], descending);
  for (size_t i = 1; i < n; ++i) {
    const uint32_t key = score_order_key(set.scores[i], descending);
    const bool ordered = descending ? before > key : before < key;
    if (!ordered && !(before == key && set.ids[i - 1] <= set.ids[i])) return false;
    before = key;
  }
  return true;
}

}  // namespace

void sort_by_score_with(CandidateSet& set, bool descending, ScoreSortPath path) {
  const size_t n = set.size();
  if (path == ScoreSortPath::kAuto && in_score_order(set, descending)) {
    set.ids.resize(n);
    set.scores.resize(n);
    return;
  }
  std::vector<SortEntry> entries(n);
  for (size_t i = 0; i < n; ++i) {
    // Descending puts NaN last by giving it the smallest key, then flips the key so that an
    // ascending sort yields descending scores; ascending gives NaN the largest key.
    const uint32_t key = score_order_key(set.scores[i], descending);
    entries[i] = {set.ids[i], descending ? ~key : key, set.scores[i]};
  }
  if (path == ScoreSortPath::kAuto) {
    path = n < kRadixSortMin ? ScoreSortPath::kComparison : ScoreSortPath::kRadix;
  }
  if (path == ScoreSortPath::kComparison) {
    comparison_sort(entries);
  } else {
    radix_sort(entries);
  }
  set.ids.resize(n);
  set.scores.resize(n);
  for (size_t i = 0; i < n; ++i) {
    set.ids[i] = entries[i].id;
    set.scores[i] = entries[i].score;
  }
}

void CandidateSet::sort_by_score(bool descending) {
  sort_by_score_with(*this, descending, ScoreSortPath::kAuto);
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
