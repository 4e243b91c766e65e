// The terms of an in-memory index and one value per term, kept flat: the term bytes back to back
// in one buffer, the values in one vector, and an open-addressing table of term numbers to find
// them. A vocabulary of millions of terms costs a few large allocations instead of a node, a key
// and a hash-table slot per term. Owned by its index; not thread-safe while it changes. The same
// table, with a count per term (TermCounts), gathers the distinct terms of a document or a batch
// while indexing: reused by one thread, clear() between uses keeps its memory.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "index/sparse/term_hash.h"

namespace nyvalo::index::sparse {

template <class V>
class TermDictionary {
 public:
  // One term and its value, as iteration hands them out.
  template <class Value>
  struct Item {
    std::string_view term;
    Value& value;
  };

  size_t size() const { return keys_.size(); }
  bool empty() const { return keys_.empty(); }

  // Room for `terms` terms in all, `bytes` of them term bytes.
  void reserve(size_t terms, size_t bytes = 0) {
    keys_.reserve(terms);
    values_.reserve(terms);
    bytes_.reserve(bytes);
    if (terms * 2 > slots_.size()) rehash(terms);
  }

  // Forgets every term; keeps the memory (only the slots in use are emptied).
  void clear() {
    for (const Key& key : keys_) slots_[key.slot] = kEmpty;
    keys_.clear();
    values_.clear();
    bytes_.clear();
  }

  // Gives the memory back when it has grown beyond `bytes` (one huge text), so that a table a
  // thread reuses does not keep it for good.
  void release_if_larger_than(size_t bytes) {
    if (bytes_.capacity() + keys_.capacity() * sizeof(Key) + values_.capacity() * sizeof(V) +
            slots_.capacity() * sizeof(uint32_t) >
        bytes) {
      *this = TermDictionary{};
    }
  }

  // Asks the processor for the slot where a term of this hash is first looked for: a caller that
  // knows the hashes of the terms it will insert or find next hides their cache misses.
  void prefetch(uint64_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(slots_.data() + (hash & (slots_.size() - 1)));
  }

  // The value of `term`; null when the dictionary does not hold it.
  V* find(std::string_view term) { return find(term, TermHash{}(term)); }
  const V* find(std::string_view term) const { return const_cast<TermDictionary*>(this)->find(term); }
  V* find(std::string_view term, uint64_t hash) {
    if (slots_.empty()) return nullptr;
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      const uint32_t number = slots_[i];
      if (number == kEmpty) return nullptr;
      if (keys_[number].hash == hash && this->term(number) == term) return &values_[number];
    }
  }

  // The number of `term`, added with a default value when absent, and whether it was added.
  // Adding may move every value: hold numbers, not pointers, across adds.
  std::pair<uint32_t, bool> insert(std::string_view term) { return insert(term, TermHash{}(term)); }
  std::pair<uint32_t, bool> insert(std::string_view term, uint64_t hash) {
    if ((keys_.size() + 1) * 2 > slots_.size()) rehash(keys_.size() + 1);
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      const uint32_t number = slots_[i];
      if (number == kEmpty) {
        const auto added = static_cast<uint32_t>(keys_.size());
        keys_.push_back({hash, bytes_.size(), static_cast<uint32_t>(term.size()), static_cast<uint32_t>(i)});
        bytes_.append(term);
        values_.emplace_back();
        slots_[i] = added;
        return {added, true};
      }
      if (keys_[number].hash == hash && this->term(number) == term) return {number, false};
    }
  }
  V& operator[](std::string_view term) { return values_[insert(term).first]; }

  std::string_view term(uint32_t number) const {
    const Key& key = keys_[number];
    return {bytes_.data() + key.offset, key.len};
  }
  uint64_t hash(uint32_t number) const { return keys_[number].hash; }
  // The term of a value the dictionary holds.
  std::string_view term_of(const V* value) const { return term(static_cast<uint32_t>(value - values_.data())); }
  V& value(uint32_t number) { return values_[number]; }
  const V& value(uint32_t number) const { return values_[number]; }
  std::span<V> values() { return values_; }
  std::span<const V> values() const { return values_; }

  // Keeps the terms whose value `keep` answers true for, in their order; numbers change.
  template <class Keep>
  void keep_if(Keep&& keep) {
    size_t kept = 0;
    std::string bytes;
    bytes.reserve(bytes_.size());
    for (size_t n = 0; n < keys_.size(); ++n) {
      if (!keep(values_[n])) continue;
      const std::string_view name = term(static_cast<uint32_t>(n));
      keys_[kept] = {keys_[n].hash, bytes.size(), keys_[n].len, 0};
      bytes.append(name);
      if (kept != n) values_[kept] = std::move(values_[n]);
      ++kept;
    }
    if (kept == keys_.size()) return;
    keys_.resize(kept);
    values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(kept), values_.end());
    bytes_ = std::move(bytes);
    slots_.clear();
    rehash(kept);
  }

  // Iteration over (term, value) in term-number order.
  template <class Dict, class Value>
  struct Iterator {
    Dict* dict;
    uint32_t number;
    Item<Value> operator*() const { return {dict->term(number), dict->values_[number]}; }
    Iterator& operator++() {
      ++number;
      return *this;
    }
    bool operator==(const Iterator& other) const { return number == other.number; }
  };
  Iterator<TermDictionary, V> begin() { return {this, 0}; }
  Iterator<TermDictionary, V> end() { return {this, static_cast<uint32_t>(size())}; }
  Iterator<const TermDictionary, const V> begin() const { return {this, 0}; }
  Iterator<const TermDictionary, const V> end() const { return {this, static_cast<uint32_t>(size())}; }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;

  // Where a term's bytes are, its hash and its slot.
  struct Key {
    uint64_t hash;
    uint64_t offset;  // into bytes_
    uint32_t len;
    uint32_t slot;  // in slots_
  };

  // A table of at least twice `terms` slots (a power of two), every term placed again.
  void rehash(size_t terms) {
    size_t size = slots_.empty() ? 64 : slots_.size();
    while (size < terms * 2) size *= 2;
    slots_.assign(size, kEmpty);
    const size_t mask = size - 1;
    for (uint32_t n = 0; n < keys_.size(); ++n) {
      size_t i = keys_[n].hash & mask;
      while (slots_[i] != kEmpty) i = (i + 1) & mask;
      slots_[i] = n;
      keys_[n].slot = static_cast<uint32_t>(i);
    }
  }

  std::string bytes_;
  std::vector<Key> keys_;  // by term number
  std::vector<V> values_;  // by term number
  std::vector<uint32_t> slots_;
};

// Distinct terms with the number of occurrences of each, in order of first occurrence.
using TermCounts = TermDictionary<uint32_t>;

// A term's number in a TermCounts and its count before add_count.
struct Counted {
  uint32_t number;
  uint32_t before;
};

// Adds `count` occurrences of `term` (whose TermHash is `hash`).
inline Counted add_count(TermCounts& counts, std::string_view term, uint64_t hash, uint32_t count = 1) {
  const uint32_t number = counts.insert(term, hash).first;
  uint32_t& held = counts.value(number);
  const uint32_t before = held;
  held += count;
  return {number, before};
}

}  // namespace nyvalo::index::sparse
