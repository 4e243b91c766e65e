// Bounded top-k heap shared by the sparse searches (in-memory BM25, learned-sparse, NBM3): keeps
// the k strongest (id, score) entries, stronger meaning a higher score and, among equal scores,
// the lower id. NaN ranks below every number, so the order is total and a NaN never displaces a
// real score.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/candidate.h"

namespace nyvalo::index::sparse {

// Held entries of a search; owned by the search (or the parallel range) that fills it.
class TopKHeap {
 public:
  struct Entry {
    uint32_t key;  // total-order key of the score
    uint64_t id;
    float score;
  };

  // `reserve_hint` bounds the room taken up front (callers pass the postings they may visit).
  TopKHeap(size_t k, size_t reserve_hint) : k_(k) { entries.reserve(std::min(k, reserve_hint) + 1); }

  // The held entries in heap order, the weakest first; read-only for callers.
  std::vector<Entry> entries;

  bool full() const { return k_ != 0 && entries.size() >= k_; }

  // Score a candidate must beat (or tie with a lower id) to enter; -inf until k are held or
  // while the weakest held score is NaN.
  float threshold() const { return threshold_; }

  void offer(uint64_t id, float score) {
    if (k_ == 0) return;
    const Entry entry{core::score_order_key(score, true), id, score};
    if (entries.size() < k_) {
      entries.push_back(entry);
      std::push_heap(entries.begin(), entries.end(), Stronger{});
      if (entries.size() == k_) update_threshold();
      return;
    }
    if (!Stronger{}(entry, entries.front())) return;
    std::pop_heap(entries.begin(), entries.end(), Stronger{});
    entries.back() = entry;
    std::push_heap(entries.begin(), entries.end(), Stronger{});
    update_threshold();
  }

  // Offers every entry another heap holds (the merge of parallel ranges).
  void absorb(const TopKHeap& other) {
    for (const Entry& e : other.entries) offer(e.id, e.score);
  }

  // The held entries, best first, as a set with room for exactly that many pairs.
  core::CandidateSet finish() && {
    std::sort(entries.begin(), entries.end(), Stronger{});
    core::CandidateSet out = core::CandidateSet::with_capacity(entries.size());
    for (const Entry& e : entries) out.push(e.id, e.score);
    return out;
  }

 private:
  // a ranks before b. As the heap's "less", it puts the weakest entry at the root.
  struct Stronger {
    bool operator()(const Entry& a, const Entry& b) const {
      return a.key != b.key ? a.key > b.key : a.id < b.id;
    }
  };

  void update_threshold() {
    const float weakest = entries.front().score;
    threshold_ = std::isnan(weakest) ? -std::numeric_limits<float>::infinity() : weakest;
  }

  size_t k_;
  float threshold_ = -std::numeric_limits<float>::infinity();
};

}  // namespace nyvalo::index::sparse
