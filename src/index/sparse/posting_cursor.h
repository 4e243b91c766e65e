// Moving through ordered posting lists, shared by the WAND searches of the BM25 and the
// learned-sparse indexes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace nyvalo::index::sparse {

// Position of the first id >= target in ids[pos .. len), given ids ascending: probes 1, 3, 7,
// 15, ... ahead, then a binary search inside the last interval.
inline size_t gallop_to(const uint64_t* ids, size_t len, size_t pos, uint64_t target) {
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

}  // namespace nyvalo::index::sparse
