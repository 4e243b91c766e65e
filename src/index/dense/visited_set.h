// Set of node indices reached by one graph walk, sized to the walk rather than the graph.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nyvalo::index::dense {

// Open-addressing hash set of node indices; grows when half full. Owned by one search.
class VisitedSet {
 public:
  explicit VisitedSet(size_t expected) {
    size_t capacity = 16;
    while (capacity < expected * 2) capacity *= 2;
    slots_.assign(capacity, kEmpty);
  }

  // Adds node; true when it was not in the set before.
  bool insert(size_t node) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    if (place(slots_, node)) {
      ++size_;
      return true;
    }
    return false;
  }

 private:
  static constexpr uint64_t kEmpty = ~uint64_t{0};

  static size_t hash(uint64_t node) { return static_cast<size_t>(node * 0x9e3779b97f4a7c15ULL >> 17); }

  static bool place(std::vector<uint64_t>& slots, uint64_t node) {
    const size_t mask = slots.size() - 1;
    for (size_t at = hash(node) & mask;; at = (at + 1) & mask) {
      if (slots[at] == node) return false;
      if (slots[at] == kEmpty) {
        slots[at] = node;
        return true;
      }
    }
  }

  void grow() {
    std::vector<uint64_t> bigger(slots_.size() * 2, kEmpty);
    for (uint64_t node : slots_) {
      if (node != kEmpty) place(bigger, node);
    }
    slots_.swap(bigger);
  }

  std::vector<uint64_t> slots_;
  size_t size_ = 0;
};

}  // namespace nyvalo::index::dense
