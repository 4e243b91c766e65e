// The position sort of ORDER BY: insertion sort for short lists, a bottom-up stable merge sort
// for the rest. Both only ever move positions they were given and index nothing by the
// comparator's answers, so a comparator that is not a strict weak order still yields a
// permutation.
#pragma once

#include <cstddef>
#include <numeric>
#include <vector>

namespace nyvalo::engine::sql_exec {

inline constexpr size_t kInsertionSortMax = 20;

template <class Less>
std::vector<size_t> stable_positions(size_t n, Less&& less) {
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  if (n <= kInsertionSortMax) {
    for (size_t i = 1; i < n; ++i) {
      const size_t moving = order[i];
      size_t j = i;
      while (j > 0 && less(moving, order[j - 1])) {
        order[j] = order[j - 1];
        --j;
      }
      order[j] = moving;
    }
    return order;
  }
  std::vector<size_t> buffer(n);
  for (size_t width = 1; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      const size_t mid = lo + width < n ? lo + width : n;
      const size_t hi = lo + 2 * width < n ? lo + 2 * width : n;
      size_t a = lo;
      size_t b = mid;
      size_t out = lo;
      // Take from the right run only when it is strictly smaller: equal keys keep their order.
      while (a < mid && b < hi) buffer[out++] = less(order[b], order[a]) ? order[b++] : order[a++];
      while (a < mid) buffer[out++] = order[a++];
      while (b < hi) buffer[out++] = order[b++];
    }
    order.swap(buffer);
  }
  return order;
}

}  // namespace nyvalo::engine::sql_exec
