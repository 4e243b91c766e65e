// A small map from document ids to values, for the few hundred ids one ranking step looks up.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace nyvalo::engine {

// Ids with a value each, in one array probed linearly (one allocation, none per id, unlike the
// standard hash containers). Sized once for the ids it is to hold: it grows when half full.
// Owned by the step that made it.
template <class Value>
class IdTable {
 public:
  explicit IdTable(size_t expected) { slots_.resize(capacity_for(expected)); }

  // The value of `id`, `value` put in first when the table does not hold it yet; the bool is
  // true when it was put in. The pointer holds until the next insertion.
  std::pair<Value*, bool> try_emplace(uint64_t id, Value value) {
    if (2 * (count_ + 1) > slots_.size()) grow();
    Slot& slot = slots_[probe(slots_, id)];
    if (slot.used) return {&slot.value, false};
    slot = {id, std::move(value), true};
    ++count_;
    return {&slot.value, true};
  }

  // True when `id` was not held before (its value left default).
  bool insert(uint64_t id) { return try_emplace(id, Value{}).second; }

  // The value of `id`, or nullptr when the table does not hold it.
  const Value* find(uint64_t id) const {
    const Slot& slot = slots_[probe(slots_, id)];
    return slot.used ? &slot.value : nullptr;
  }
  bool contains(uint64_t id) const { return find(id) != nullptr; }

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

 private:
  struct Slot {
    uint64_t id = 0;
    Value value{};
    bool used = false;
  };

  static size_t capacity_for(size_t expected) { return std::bit_ceil(std::max<size_t>(16, 2 * expected + 2)); }

  // The slot holding `id`, or the empty slot where it would go (the table is never full).
  static size_t probe(const std::vector<Slot>& slots, uint64_t id) {
    const size_t mask = slots.size() - 1;
    // Every bit of the id reaches the low bits the mask keeps.
    uint64_t h = (id ^ (id >> 33)) * 0xff51afd7ed558ccdULL;
    size_t at = static_cast<size_t>(h ^ (h >> 33)) & mask;
    while (slots[at].used && slots[at].id != id) at = (at + 1) & mask;
    return at;
  }

  void grow() {
    std::vector<Slot> bigger(slots_.size() * 2);
    for (Slot& slot : slots_) {
      if (slot.used) bigger[probe(bigger, slot.id)] = std::move(slot);
    }
    slots_.swap(bigger);
  }

  std::vector<Slot> slots_;
  size_t count_ = 0;
};

// The ids of a ranking step, each once.
using IdSet = IdTable<bool>;

}  // namespace nyvalo::engine
