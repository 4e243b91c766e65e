// Set of node indices reached by one graph walk.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/thread_scratch.h"

namespace nyvalo::index::dense {

// A thread's marks for VisitedSet: marks[node] == mark for the nodes the current walk reached.
// Declared outside the set so that it is complete where the set makes one.
struct ThreadMarks {
  std::vector<uint8_t> marks;
  uint8_t mark = 0;
  void trim() {}  // at most VisitedSet::kMaxMarkedNodes
};

// The nodes one walk reached. For a graph of at most kMaxMarkedNodes nodes, a mark per node of
// the graph, kept per thread and reused by the thread's next walk (a ThreadScratch; a new mark
// value empties it, so a walk neither allocates nor clears a buffer); for a larger graph, or while
// another walk of the thread holds the marks, an open-addressing hash set sized to the walk (it
// grows when half full). Owned by one walk.
class VisitedSet {
 public:
  static constexpr size_t kMaxMarkedNodes = size_t{1} << 22;  // 4 MiB of marks per thread at most

  // For a walk over `nodes` nodes that reaches about `expected` of them.
  VisitedSet(size_t nodes, size_t expected) {
    if (nodes <= kMaxMarkedNodes && thread_marks_.emplace().kept()) {
      ThreadMarks& own = **thread_marks_;
      if (own.marks.size() < nodes) {
        own.marks.assign(nodes, 0);
        own.mark = 0;
      }
      if (++own.mark == 0) {  // every value used since the marks were last cleared
        std::fill(own.marks.begin(), own.marks.end(), uint8_t{0});
        own.mark = 1;
      }
      marks_ = own.marks.data();
      mark_ = own.mark;
      return;
    }
    size_t capacity = 16;
    while (capacity < expected * 2) capacity *= 2;
    slots_.assign(capacity, kEmpty);
  }

  VisitedSet(const VisitedSet&) = delete;
  VisitedSet& operator=(const VisitedSet&) = delete;

  // Adds node (below the walk's node count); true when it was not in the set before.
  [[gnu::always_inline]] bool insert(size_t node) {
    if (marks_ != nullptr) [[likely]] {
      uint8_t& m = marks_[node];
      const bool fresh = m != mark_;
      m = mark_;
      return fresh;
    }
    return insert_hashed(node);
  }

 private:
  static constexpr uint64_t kEmpty = ~uint64_t{0};

  bool insert_hashed(size_t node) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    if (place(slots_, node)) {
      ++size_;
      return true;
    }
    return false;
  }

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

  std::optional<base::ThreadScratch<ThreadMarks>> thread_marks_;  // taken only for a graph it can mark
  uint8_t* marks_ = nullptr;
  uint8_t mark_ = 0;
  std::vector<uint64_t> slots_;
  size_t size_ = 0;
};

}  // namespace nyvalo::index::dense
