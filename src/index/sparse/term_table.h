// Reusable open-addressing table of distinct terms with counts, used while indexing: terms are
// copied back to back into one buffer, so counting a repeated term allocates nothing. Owned by
// the indexing thread; reset between uses keeps its memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nyvalo::index::sparse {

class TermTable {
 public:
  // Forgets every term; keeps the memory.
  void reset() {
    for (const Entry& e : entries_) slots_[e.slot] = kEmpty;
    entries_.clear();
    bytes_.clear();
  }

  // Adds one occurrence of `term` (whose TermHash is `hash`); returns its ordinal, the number
  // of distinct terms met before it.
  uint32_t add(std::string_view term, uint64_t hash) { return add_counted(term, hash, 1).ordinal; }

  // A term's ordinal and its count before an add_counted.
  struct Added {
    uint32_t ordinal;
    uint32_t before;
  };

  // Adds `count` occurrences of `term` at once (the fold of another table's entry).
  Added add_counted(std::string_view term, uint64_t hash, uint32_t count) {
    if ((entries_.size() + 1) * 2 > slots_.size()) grow();
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      const uint32_t ordinal = slots_[i];
      if (ordinal == kEmpty) {
        const auto added = static_cast<uint32_t>(entries_.size());
        entries_.push_back({hash, bytes_.size(), static_cast<uint32_t>(term.size()), count,
                            static_cast<uint32_t>(i)});
        bytes_.append(term);
        slots_[i] = added;
        return {added, 0};
      }
      Entry& e = entries_[ordinal];
      if (e.hash == hash && this->term(ordinal) == term) {
        const uint32_t before = e.count;
        e.count += count;
        return {ordinal, before};
      }
    }
  }

  // Gives the memory back when one huge text has grown the table beyond `bytes`, so a
  // thread's reused table does not keep it for good.
  void release_if_larger_than(size_t bytes) {
    if (bytes_.capacity() + entries_.capacity() * sizeof(Entry) + slots_.capacity() * 4 > bytes) {
      *this = TermTable{};
    }
  }

  size_t size() const { return entries_.size(); }
  std::string_view term(uint32_t ordinal) const {
    const Entry& e = entries_[ordinal];
    return {bytes_.data() + e.offset, e.len};
  }
  uint64_t hash(uint32_t ordinal) const { return entries_[ordinal].hash; }
  uint32_t count(uint32_t ordinal) const { return entries_[ordinal].count; }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;

  struct Entry {
    uint64_t hash;
    size_t offset;  // into bytes_
    uint32_t len;
    uint32_t count;
    uint32_t slot;
  };

  void grow() {
    slots_.assign(slots_.empty() ? 64 : slots_.size() * 2, kEmpty);
    const size_t mask = slots_.size() - 1;
    for (uint32_t ordinal = 0; ordinal < entries_.size(); ++ordinal) {
      size_t i = entries_[ordinal].hash & mask;
      while (slots_[i] != kEmpty) i = (i + 1) & mask;
      slots_[i] = ordinal;
      entries_[ordinal].slot = static_cast<uint32_t>(i);
    }
  }

  std::string bytes_;
  std::vector<Entry> entries_;  // in first-occurrence order
  std::vector<uint32_t> slots_;
};

}  // namespace nyvalo::index::sparse
