/*
 * Folds rows into groups. accumulate adds one value by aggregate kind, merge_accumulator folds
 * partial states, and final_value reads the result. GroupTable maps each key to a group index by
 * linear probing over SipHash-1-3 hashes taken under per-table random keys. It keeps per-group
 * keys, hashes and a run of width_ accumulators.
 */
#include "engine/olap/groups.h"

#include <cmath>

#include "base/siphash.h"

namespace nyvalo::engine::olap {

namespace {

// Min and Max: a NaN on one side yields the other side.
double pick_extreme(sql::AggFunc kind, double stored, double value) {
  // A NaN first value is replaced by the next real one: stored NaN and value 3 give 3. Only input
  // that is all NaN keeps NaN.
  if (std::isnan(stored)) return value;
  if (std::isnan(value)) return stored;
  return kind == sql::AggFunc::Min ? (value < stored ? value : stored)
                                   : (value > stored ? value : stored);
}

}  // namespace

void accumulate(sql::AggFunc kind, Accumulator& acc, double value) {
  switch (kind) {
    case sql::AggFunc::Count: ++acc.count; break;
    case sql::AggFunc::Sum: acc.sum += value; break;
    case sql::AggFunc::Avg:
      acc.sum += value;
      ++acc.count;
      break;
    case sql::AggFunc::Min:
    case sql::AggFunc::Max:
      acc.extreme = acc.has_extreme ? pick_extreme(kind, acc.extreme, value) : value;
      acc.has_extreme = true;
      break;
  }
}

void merge_accumulator(sql::AggFunc kind, Accumulator& into, const Accumulator& from) {
  switch (kind) {
    case sql::AggFunc::Count: into.count += from.count; break;
    case sql::AggFunc::Sum: into.sum += from.sum; break;
    case sql::AggFunc::Avg:
      into.sum += from.sum;
      into.count += from.count;
      break;
    case sql::AggFunc::Min:
    case sql::AggFunc::Max:
      // Reuses accumulate, so the NaN rule holds across merged parts; an empty partial leaves the
      // target as it was.
      if (from.has_extreme) accumulate(kind, into, from.extreme);
      break;
  }
}

double final_value(sql::AggFunc kind, const Accumulator& acc) {
  switch (kind) {
    case sql::AggFunc::Count: return static_cast<double>(acc.count);
    case sql::AggFunc::Sum: return acc.sum;
    case sql::AggFunc::Avg: return acc.count == 0 ? 0.0 : acc.sum / static_cast<double>(acc.count);
    case sql::AggFunc::Min:
    case sql::AggFunc::Max: return acc.has_extreme ? acc.extreme : 0.0;
  }
  return 0.0;
}

GroupTable::GroupTable(size_t aggregates_per_group) : width_(aggregates_per_group) {
  const base::KeyedStringHash hasher;  // fresh random keys per table
  k0_ = hasher.k0;
  k1_ = hasher.k1;
  buckets_.assign(16, 0);
}

uint32_t GroupTable::find_or_insert(std::string_view key) {
  const uint64_t hash = base::siphash13(k0_, k1_, key);
  // The bucket count stays a power of two (16, then doubled by grow), so masking the hash picks a
  // bucket.
  const size_t mask = buckets_.size() - 1;
  size_t pos = static_cast<size_t>(hash) & mask;
  while (const uint32_t entry = buckets_[pos]) {
    const uint32_t group = entry - 1;
    // Comparing the stored hash first skips most string compares on probe collisions.
    if (hashes_[group] == hash && keys_[group] == key) return group;
    pos = (pos + 1) & mask;
  }
  const auto group = static_cast<uint32_t>(keys_.size());
  keys_.emplace_back(key);
  hashes_.push_back(hash);
  accumulators_.resize(accumulators_.size() + width_);
  buckets_[pos] = group + 1;
  // Grows once groups pass half the buckets, such as the 9th group in 16 buckets, so every probe
  // finds an empty bucket to stop at.
  if (keys_.size() * 2 > buckets_.size()) grow();
  return group;
}

void GroupTable::grow() {
  buckets_.assign(buckets_.size() * 2, 0);
  const size_t mask = buckets_.size() - 1;
  // Rehashes from the stored hashes without hashing any key again; group indices stay the same.
  for (uint32_t group = 0; group < keys_.size(); ++group) {
    size_t pos = static_cast<size_t>(hashes_[group]) & mask;
    while (buckets_[pos] != 0) pos = (pos + 1) & mask;
    buckets_[pos] = group + 1;
  }
}

void GroupTable::merge_from(const GroupTable& later, std::span<const sql::AggFunc> kinds) {
  for (uint32_t g = 0; g < later.size(); ++g) {
    // Groups new to this table are appended after its own, in later's first-seen order.
    const uint32_t into = find_or_insert(later.key(g));
    const auto from = later.accumulators(g);
    const auto to = accumulators(into);
    for (size_t i = 0; i < kinds.size(); ++i) merge_accumulator(kinds[i], to[i], from[i]);
  }
}

}  // namespace nyvalo::engine::olap
