#include "engine/olap/column_distinct.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

namespace nyvalo::engine::olap {

namespace {

constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kDenseTuples = uint64_t{1} << 16;  // key tuples indexed directly at least up to this
constexpr size_t kStretch = 256;                      // rows placed between two looks at the stop

// Calls visit(begin, count, mask) for each run of the part's rows in slot order, mask[i] set for
// the row at slot begin + i when it passes, until done() holds (asked before each run).
template <class Visit, class Done>
void for_passing_runs(const DistinctPart& part, Visit&& visit, Done&& done) {
  const ColumnScan& scan = *part.scan;
  const size_t slots = scan.ids.size();
  uint8_t mask[ColumnFilter::kRun];
  for (size_t begin = 0; begin < slots && !done(); begin += ColumnFilter::kRun) {
    const size_t count = std::min(ColumnFilter::kRun, slots - begin);
    std::copy_n(scan.live.data() + begin, count, mask);
    if (part.filter != nullptr) part.filter->apply(begin, count, mask);
    if (part.join != nullptr) part.join->apply(begin, count, mask);
    visit(static_cast<uint32_t>(begin), count, static_cast<const uint8_t*>(mask));
  }
}

// The number of key tuples the part's key columns can form; none past 64 bits.
std::optional<uint64_t> tuple_count(const DistinctPart& part) {
  uint64_t tuples = 1;
  for (const DistinctKey& key : part.keys) {
    if (__builtin_mul_overflow(tuples, key.range(), &tuples)) return std::nullopt;
  }
  return tuples;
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
  const uint64_t dense_tuples = std::max<uint64_t>(kDenseTuples, 2 * scan.ids.size());
  // The widest derived key not worked out is the most significant digit of the tuples and is
  // worked out as rows show its codes: numbered in that order, the tuples seen stay below (its
  // codes so far) x (the other ranges), and the table of tuples grows with them. The other
  // derived keys are too, unless counting each as many codes as its column numbers the tuples too
  // widely to index them directly: then they are worked out first, for their exact counts (and
  // the widest as well where the tuples overflow 64 bits).
  const DistinctKey* growing = nullptr;
  for (const DistinctKey& key : part.keys) {
    if (key.derived != nullptr && key.derived->unseen != 0 && (growing == nullptr || key.range() > growing->range())) {
      growing = &key;
    }
  }
  std::optional<uint64_t> tuples = tuple_count(part);
  if (!tuples || *tuples > dense_tuples) {
    for (const DistinctKey& key : part.keys) {
      if (key.derived != nullptr && &key != growing) derive_all(*key.derived);
    }
    tuples = tuple_count(part);
  }
  if (!tuples && growing != nullptr) {
    derive_all(*growing->derived);
    growing = nullptr;
    tuples = tuple_count(part);
  }
  if (!tuples) return std::nullopt;
  // Per key, the growing one first: its range, its column's codes by slot and, for a derived
  // key, its codes by column code.
  std::vector<const DistinctKey*> keys;
  if (growing != nullptr) keys.push_back(growing);
  for (const DistinctKey& key : part.keys) {
    if (&key != growing) keys.push_back(&key);
  }
  std::vector<uint64_t> radix;
  std::vector<const uint32_t*> column_codes;
  std::vector<const uint32_t*> derived_codes;
  for (const DistinctKey* key : keys) {
    radix.push_back(key->range());
    column_codes.push_back(key->column->rows.data());
    derived_codes.push_back(key->derived == nullptr ? nullptr : key->derived->codes.data());
  }
  // Per tuple, the place of its row in `firsts`: a table indexed by the tuple while the tuples
  // seen can fit one, else a map (from the start when they are known not to).
  bool dense = growing != nullptr || *tuples <= dense_tuples;
  std::vector<uint32_t> dense_place(dense ? std::min<uint64_t>(*tuples, kDenseTuples) : 0, kNone);
  std::unordered_map<uint64_t, uint32_t> sparse_place;
  // Without ranks, in a part whose ids ascend with the slot, the first row seen of a tuple is its first.
  const bool first_seen_wins = part.order_ranks == nullptr && scan.ascending;
  std::vector<uint32_t> firsts;
  const uint64_t stop_after = first_seen_wins ? part.stop_after : 0;
  const auto done = [&] { return stop_after != 0 && firsts.size() >= stop_after; };
  // A stretch of rows: the derived codes its rows show are worked out first (the tuples then read
  // plain maps), then each row's tuple is placed.
  const auto place_rows = [&](uint32_t begin, size_t count, const uint8_t* mask) {
    for (const DistinctKey& key : part.keys) {
      if (key.derived == nullptr || key.derived->unseen == 0) continue;
      for (size_t i = 0; i < count; ++i) {
        if (mask[i] != 0) key.code(begin + static_cast<uint32_t>(i));
      }
    }
    for (size_t i = 0; i < count; ++i) {
      if (mask[i] == 0) continue;
      const uint32_t slot = begin + static_cast<uint32_t>(i);
      uint64_t tuple = 0;
      for (size_t k = 0; k < radix.size(); ++k) {
        const uint32_t code = column_codes[k][slot];
        tuple = tuple * radix[k] + (derived_codes[k] == nullptr ? code : derived_codes[k][code]);
      }
      uint32_t* place = nullptr;
      if (dense && tuple >= dense_place.size()) {
        if (tuple < dense_tuples) {
          dense_place.resize(std::min({*tuples, dense_tuples, std::max<uint64_t>(tuple + 1, 2 * dense_place.size())}),
                             kNone);
        } else {
          for (uint64_t at = 0; at < dense_place.size(); ++at) {
            if (dense_place[at] != kNone) sparse_place.emplace(at, dense_place[at]);
          }
          dense_place = {};
          dense = false;
        }
      }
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
    }
  };
  for_passing_runs(part, [&](uint32_t begin, size_t count, const uint8_t* mask) {
    // A stretch at a time, so that a scan that stops works out few codes past its last row.
    for (size_t at = 0; at < count && !done(); at += kStretch) {
      place_rows(begin + static_cast<uint32_t>(at), std::min(kStretch, count - at), mask + at);
    }
  }, done);
  return firsts;
}

std::vector<uint32_t> passing_rows(const DistinctPart& part) {
  std::vector<uint32_t> rows;
  for_passing_runs(part, [&](uint32_t begin, size_t count, const uint8_t* mask) {
    for (size_t i = 0; i < count; ++i) {
      if (mask[i] != 0) rows.push_back(begin + static_cast<uint32_t>(i));
    }
  }, [] { return false; });
  return rows;
}

}  // namespace nyvalo::engine::olap
