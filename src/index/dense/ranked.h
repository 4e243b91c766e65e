// Ordering of the dense result lists: best first by score (total-order keys, NaN last), equal
// scores in the order the pairs were collected.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <vector>

#include "core/candidate.h"
#include "index/dense/score_key.h"

namespace nyvalo::index::dense {

// Stable sort by descending score; NaN after every number. Cuts to the first k pairs.
inline void sort_best_first(core::CandidateSet& set, size_t k) {
  const size_t n = set.size();
  std::vector<uint32_t> keys(n);
  for (size_t i = 0; i < n; ++i) keys[i] = descending_key(set.scores[i]);
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return keys[a] > keys[b]; });
  if (order.size() > k) order.resize(k);
  set.reorder(order);
}

// The k best of pairs offered one at a time with their collection position: higher score
// first, equal scores by lower position, so the answer equals a stable sort of all offers cut
// to k. Owned by one search.
class RankedTopK {
 public:
  RankedTopK(size_t k, size_t reserve_hint) : k_(k) { held_.reserve(std::min(k, reserve_hint)); }

  void offer(uint64_t id, float score, size_t position) {
    if (k_ == 0) return;
    const Entry e{descending_key(score), position, id, score};
    if (held_.size() < k_) {
      held_.push_back(e);
      std::push_heap(held_.begin(), held_.end(), Stronger{});
      return;
    }
    if (!Stronger{}(e, held_.front())) return;
    std::pop_heap(held_.begin(), held_.end(), Stronger{});
    held_.back() = e;
    std::push_heap(held_.begin(), held_.end(), Stronger{});
  }

  core::CandidateSet finish() {
    std::sort(held_.begin(), held_.end(), Stronger{});
    core::CandidateSet out = core::CandidateSet::with_capacity(held_.size());
    for (const Entry& e : held_) out.push(e.id, e.score);
    return out;
  }

 private:
  struct Entry {
    uint32_t key;
    size_t position;
    uint64_t id;
    float score;
  };
  // a ranks before b; as the heap's "less" it keeps the weakest entry at the root.
  struct Stronger {
    bool operator()(const Entry& a, const Entry& b) const {
      return a.key != b.key ? a.key > b.key : a.position < b.position;
    }
  };

  size_t k_;
  std::vector<Entry> held_;
};

}  // namespace nyvalo::index::dense
