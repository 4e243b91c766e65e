// A flat hash set of document ids for membership tests on hot paths (deleted ids during a merge):
// one open-addressing array, no per-id allocation. Built once, then only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace nyvalo::storage {

class IdSet {
 public:
  IdSet() = default;
  explicit IdSet(std::span<const uint64_t> ids);

  bool contains(uint64_t id) const {
    if (count_ == 0) return false;
    if (id == kEmpty) return has_empty_key_;
    for (size_t i = slot_of(id);; i = (i + 1) & mask_) {
      const uint64_t slot = slots_[i];
      if (slot == id) return true;
      if (slot == kEmpty) return false;
    }
  }
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

 private:
  static constexpr uint64_t kEmpty = ~uint64_t{0};  // marks a free slot; the id itself is kept aside

  size_t slot_of(uint64_t id) const {
    uint64_t x = id ^ seed_;
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return static_cast<size_t>(x) & mask_;
  }

  std::vector<uint64_t> slots_;
  size_t mask_ = 0;
  uint64_t seed_ = 0;  // drawn per set, so no fixed input lands in one probe chain
  size_t count_ = 0;
  bool has_empty_key_ = false;
};

}  // namespace nyvalo::storage
