/*
 * Keeps the ids as a map of disjoint, non-adjacent inclusive ranges. insert splits ascending ids
 * into runs of consecutive values and passes each run to insert_run, which merges it with every
 * range it overlaps or touches. first_held finds each id with one map lookup.
 */
#include "engine/id_ranges.h"

#include <iterator>

namespace nyvalo::engine {

std::optional<uint64_t> IdRanges::first_held(std::span<const uint64_t> ascending) const {
  for (const uint64_t id : ascending) {
    // upper_bound gives the first range starting after id, so only the range before it can hold
    // id.
    auto it = ranges.upper_bound(id);
    if (it == ranges.begin()) continue;
    if (std::prev(it)->second >= id) return id;
  }
  return std::nullopt;
}

void IdRanges::insert_run(uint64_t first, uint64_t count) {
  if (count == 0) return;
  // Subtracting before adding keeps first = UINT64_MAX, count = 1 from wrapping.
  uint64_t last = first + (count - 1);
  uint64_t lo = first;
  // Merge with a range that overlaps or touches on the left, then swallow those on the right.
  auto it = ranges.upper_bound(first);
  if (it != ranges.begin()) {
    auto before = std::prev(it);
    // The UINT64_MAX test comes first because before->second + 1 would wrap to 0. For example,
    // [1,4] with first 5 merges, since 4 + 1 >= 5.
    if (before->second == UINT64_MAX || before->second + 1 >= first) {
      lo = before->first;
      if (before->second > last) last = before->second;
      it = ranges.erase(before);
    }
  }
  while (it != ranges.end() && (last == UINT64_MAX || it->first <= last + 1)) {
    if (it->second > last) last = it->second;
    it = ranges.erase(it);
  }
  ranges.emplace(lo, last);
}

void IdRanges::insert(std::span<const uint64_t> ascending) {
  size_t i = 0;
  while (i < ascending.size()) {
    size_t j = i + 1;
    while (j < ascending.size() && ascending[j] == ascending[j - 1] + 1) ++j;
    insert_run(ascending[i], ascending[j - 1] - ascending[i] + 1);
    i = j;
  }
}

}  // namespace nyvalo::engine
