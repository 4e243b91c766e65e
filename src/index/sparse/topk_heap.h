// Bounded top-k heap shared by the sparse searches: keeps the k strongest (id, score) entries,
// stronger meaning a higher score and, among equal scores, the lower id. NaN ranks below every
// number, so the order is total and a NaN never displaces a real score.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/candidate.h"

namespace nyvalo::index::sparse {

// Held entries of a search; owned by the search that fills it.
class TopKHeap {
 public:
  // `reserve_hint` bounds the room taken up front (callers pass the postings they may visit).
  TopKHeap(size_t k, size_t reserve_hint) : k_(k) { entries_.reserve(std::min(k, reserve_hint) + 1); }

  // Score a candidate must beat (or tie with a lower id) to enter; -inf until k are held or
  // while the weakest held score is NaN.
  float threshold() const { return threshold_; }

  void offer(uint64_t id, float score) {
    const Entry entry{core::score_order_key(score, true), id, score};
    if (entries_.size() < k_) {
      entries_.push_back(entry);
      std::push_heap(entries_.begin(), entries_.end(), Stronger{});
      if (entries_.size() == k_) update_threshold();
      return;
    }
    if (!Stronger{}(entry, entries_.front())) return;
    std::pop_heap(entries_.begin(), entries_.end(), Stronger{});
    entries_.back() = entry;
    std::push_heap(entries_.begin(), entries_.end(), Stronger{});
    update_threshold();
  }

  // The held entries, best first, as a set with room for exactly that many pairs.
  core::CandidateSet finish() {
    std::sort(entries_.begin(), entries_.end(), Stronger{});
    core::CandidateSet out = core::CandidateSet::with_capacity(entries_.size());
    for (const Entry& e : entries_) out.push(e.id, e.score);
    return out;
  }

 private:
  struct Entry {
    uint32_t key;  // total-order key of the score
    uint64_t id;
    float score;
  };
  // a ranks before b. As the heap's "less", it puts the weakest entry at the root.
  struct Stronger {
    bool operator()(const Entry& a, const Entry& b) const {
      return a.key != b.key ? a.key > b.key : a.id < b.id;
    }
  };

  void update_threshold() {
    const float weakest = entries_.front().score;
    threshold_ = std::isnan(weakest) ? -std::numeric_limits<float>::infinity() : weakest;
  }

  size_t k_;
  std::vector<Entry> entries_;
  float threshold_ = -std::numeric_limits<float>::infinity();
};

}  // namespace nyvalo::index::sparse
