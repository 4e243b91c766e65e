// The groups of one aggregate: accumulators per (group, aggregate) in one flat array and an
// open-addressing hash table from group key to group, looked up by string_view so that a key
// built in a reused buffer costs no allocation unless the group is new. Groups keep the order in
// which they were first seen. One table per scanned part; partial tables merge in part order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/ast.h"

namespace nyvalo::engine::olap {

// The running state of one aggregate in one group; which fields count depends on the kind.
struct Accumulator {
  uint64_t count = 0;  // Count: rows; Avg: values
  double sum = 0.0;    // Sum, Avg
  double extreme = 0.0;  // Min, Max, once `has_extreme`
  bool has_extreme = false;
};

// Adds one number to an accumulator of the kind (not for Count, which counts rows).
void accumulate(sql::AggFunc kind, Accumulator& acc, double value);
// Folds a later partial state into an earlier one.
void merge_accumulator(sql::AggFunc kind, Accumulator& into, const Accumulator& from);
// The final value: count, sum, sum / count (0 without values), min / max (0 without values).
double final_value(sql::AggFunc kind, const Accumulator& acc);

class GroupTable {
 public:
  explicit GroupTable(size_t aggregates_per_group);

  // The index of the group of this key, created with fresh accumulators on first sight.
  uint32_t find_or_insert(std::string_view key);

  size_t size() const { return keys_.size(); }
  const std::string& key(uint32_t group) const { return keys_[group]; }
  std::span<Accumulator> accumulators(uint32_t group) {
    return {accumulators_.data() + static_cast<size_t>(group) * width_, width_};
  }
  std::span<const Accumulator> accumulators(uint32_t group) const {
    return {accumulators_.data() + static_cast<size_t>(group) * width_, width_};
  }

  // Folds every group of `later` into this table, in `later`'s order.
  void merge_from(const GroupTable& later, std::span<const sql::AggFunc> kinds);

 private:
  void grow();

  size_t width_;
  uint64_t k0_;
  uint64_t k1_;
  std::vector<uint32_t> buckets_;  // group index + 1; 0 is empty
  std::vector<uint64_t> hashes_;   // per group
  std::vector<std::string> keys_;  // per group
  std::vector<Accumulator> accumulators_;
};

}  // namespace nyvalo::engine::olap
