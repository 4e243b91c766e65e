#include "engine/olap/column_distinct.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

namespace nyvalo::engine::olap {

namespace {

constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kDenseTuples = uint64_t{1} << 16;  // key tuples indexed directly at least up to this

// Calls visit(slot) for every row of the part that passes, in slot order, until done() holds
// (asked before each run of rows).
template <class Visit, class Done>
void for_passing_rows(const DistinctPart& part, Visit&& visit, Done&& done) {
  const ColumnScan& scan = *part.scan;
  const size_t slots = scan.ids.size();
  uint8_t mask[ColumnFilter::kRun];
  for (size_t begin = 0; begin < slots && !done(); begin += ColumnFilter::kRun) {
    const size_t count = std::min(ColumnFilter::kRun, slots - begin);
    std::copy_n(scan.live.data() + begin, count, mask);
    if (part.filter != nullptr) part.filter->apply(begin, count, mask);
    if (part.join != nullptr) part.join->apply(begin, count, mask);
    for (size_t i = 0; i < count; ++i) {
      if (mask[i] != 0) visit(static_cast<uint32_t>(begin + i));
    }
  }
}

}  // namespace

bool comes_before(const DistinctPart& part, uint32_t a, uint32_t b) {
  if (part.order_ranks != nullptr) {
    const uint32_t rank_a = (*part.order_ranks)[part.order_codes[a]];
    const uint32_t rank_b = (*part.order_ranks)[part.order_codes[b]];
    if (rank_a != rank_b) return rank_a < rank_b;
  }
  return part.scan->ids[a] < part.scan->ids[b];
}

std::optional<std::vector<uint32_t>> first_rows_by_key(const DistinctPart& part) {
  const ColumnScan& scan = *part.scan;
  // Key tuples in mixed radix over the key columns' code ranges.
  uint64_t tuples = 1;
  std::vector<uint64_t> radix;
  for (const DistinctKey& key : part.keys) {
    const uint64_t range = key.map == nullptr ? key.column->size() + 1 : key.range;
    if (__builtin_mul_overflow(tuples, range, &tuples)) return std::nullopt;
    radix.push_back(range);
  }
  // Per tuple, the place of its row in `firsts`.
  const bool dense = tuples <= std::max<uint64_t>(kDenseTuples, 2 * scan.ids.size());
  std::vector<uint32_t> dense_place(dense ? tuples : 0, kNone);
  std::unordered_map<uint64_t, uint32_t> sparse_place;
  // Without ranks, in a part whose ids ascend with the slot, the first row seen of a tuple is its first.
  const bool first_seen_wins = part.order_ranks == nullptr && scan.ascending;
  std::vector<uint32_t> firsts;
  const uint64_t stop_after = first_seen_wins ? part.stop_after : 0;
  const auto done = [&] { return stop_after != 0 && firsts.size() >= stop_after; };
  for_passing_rows(part, [&](uint32_t slot) {
    uint64_t tuple = 0;
    for (size_t k = 0; k < radix.size(); ++k) tuple = tuple * radix[k] + part.keys[k].code(slot);
    uint32_t* place = nullptr;
    if (dense) {
      place = &dense_place[tuple];
    } else {
      place = &sparse_place.try_emplace(tuple, kNone).first->second;
    }
    if (*place == kNone) {
      *place = static_cast<uint32_t>(firsts.size());
      firsts.push_back(slot);
    } else if (!first_seen_wins && comes_before(part, slot, firsts[*place])) {
      firsts[*place] = slot;
    }
  }, done);
  return firsts;
}

std::vector<uint32_t> passing_rows(const DistinctPart& part) {
  std::vector<uint32_t> rows;
  for_passing_rows(part, [&](uint32_t slot) { rows.push_back(slot); }, [] { return false; });
  return rows;
}

}  // namespace nyvalo::engine::olap
