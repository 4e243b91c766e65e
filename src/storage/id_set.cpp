/*
 * Builds the set in one pass. Each id goes into the first free slot of its linear probe chain, a
 * duplicate is counted once, and the free-slot marker itself is kept as a flag instead of a slot.
 */
#include "storage/id_set.h"

#include <bit>
#include <random>

namespace nyvalo::storage {

IdSet::IdSet(std::span<const uint64_t> ids) {
  if (ids.empty()) return;
  std::random_device device;
  seed_ = (static_cast<uint64_t>(device()) << 32) ^ device();
  // Capacity is twice the input plus two, rounded up to a power of two, so the table stays below
  // half full and probes always reach a free slot. For example, 5 ids give bit_ceil(12) = 16
  // slots.
  const size_t capacity = std::bit_ceil(ids.size() * 2 + 2);
  slots_.assign(capacity, kEmpty);
  mask_ = capacity - 1;
  for (uint64_t id : ids) {
    if (id == kEmpty) {
      if (!has_empty_key_) ++count_;
      has_empty_key_ = true;
      continue;
    }
    for (size_t i = slot_of(id);; i = (i + 1) & mask_) {
      if (slots_[i] == id) break;
      if (slots_[i] == kEmpty) {
        slots_[i] = id;
        ++count_;
        break;
      }
    }
  }
}

}  // namespace nyvalo::storage
