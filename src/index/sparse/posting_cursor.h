// Moving through ordered posting lists, and the one WAND top-k loop over them, shared by the
// in-memory BM25 and learned-sparse searches.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "index/sparse/topk_heap.h"

namespace nyvalo::index::sparse {

// Position of the first id >= target in ids[pos .. len), given ids ascending: probes 1, 3, 7,
// 15, ... ahead, then a binary search inside the last interval.
template <class Id>
size_t gallop_to(const Id* ids, size_t len, size_t pos, Id target) {
  size_t lo = pos;
  size_t hi = len;
  for (size_t step = 1;; step = step * 2 + 1) {
    const size_t probe = pos + step;
    if (probe >= len) break;
    if (ids[probe] >= target) {
      hi = probe;
      break;
    }
    lo = probe + 1;
  }
  return static_cast<size_t>(std::lower_bound(ids + lo, ids + hi, target) - ids);
}

// Stable insertion sort of cursors by current id, exhausted cursors last; the lists are few and
// nearly ordered between rounds. `Cursor` offers done() and id().
template <class Cursor>
void order_cursors(std::vector<Cursor*>& order) {
  auto before = [](const Cursor* a, const Cursor* b) {
    if (a->done()) return false;
    return b->done() || a->id() < b->id();
  };
  for (size_t i = 1; i < order.size(); ++i) {
    Cursor* c = order[i];
    size_t j = i;
    while (j > 0 && before(c, order[j - 1])) {
      order[j] = order[j - 1];
      --j;
    }
    order[j] = c;
  }
}

// Read position in one term's postings in ascending id order: ids (or ordinals that ascend with
// them) and per-posting values (term frequencies or weights), the term's query weight and the
// bound no posting of it can score above. The arrays belong to the index, or to a copy owned by
// the search.
template <class Value, class Id = uint64_t>
struct PostingCursor {
  const Id* ids;
  const Value* values;
  size_t len;
  size_t pos;
  float weight;
  float upper_bound;

  bool done() const { return pos >= len; }
  Id id() const { return ids[pos]; }
  Value value() const { return values[pos]; }
  void next() { ++pos; }

  void advance_to(Id target) { pos = gallop_to(ids, len, pos, target); }
};

// The WAND top-k loop. Each round orders the cursors by current id; with `skipping`, the pivot
// is the first cursor at which the summed upper bounds are strictly above the heap's threshold
// (none: stop), else the first cursor. When the first cursor is at the pivot's document d, the
// cursors at d (a prefix of the order) are handed to score(d, at_d), which answers d's score or
// none to pass d over; each of them then moves one posting on (next()) and a score is offered
// to the heap.
// Otherwise the cursors before the pivot jump to d. Documents are scored in ascending id order.
template <class Cursor, class Score>
void run_wand(std::vector<Cursor*>& order, TopKHeap& heap, bool skipping, Score&& score) {
  const size_t m = order.size();
  if (m == 0) return;
  while (true) {
    order_cursors(order);
    if (order[0]->done()) break;
    size_t pivot = 0;
    if (skipping) {
      const float theta = heap.threshold();
      float sum = 0.0f;
      pivot = m;
      for (size_t i = 0; i < m; ++i) {
        if (order[i]->done()) break;
        sum += order[i]->upper_bound;
        if (sum > theta) {
          pivot = i;
          break;
        }
      }
      if (pivot == m) break;
    }
    const auto d = order[pivot]->id();
    if (order[0]->id() == d) {
      size_t at_d = 1;
      while (at_d < m && !order[at_d]->done() && order[at_d]->id() == d) ++at_d;
      const std::optional<float> s = score(d, std::span<Cursor* const>(order.data(), at_d));
      for (size_t i = 0; i < at_d; ++i) order[i]->next();
      if (s) heap.offer(d, *s);
    } else {
      for (size_t i = 0; i < pivot; ++i) {
        Cursor& c = *order[i];
        if (!c.done() && c.id() < d) c.advance_to(d);
      }
    }
  }
}

}  // namespace nyvalo::index::sparse
