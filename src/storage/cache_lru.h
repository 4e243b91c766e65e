// The recency order shared by the engine's LRU caches: a map from path to value beside a list of
// the same paths, least recently used at the front. Keys are paths compared byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/siphash.h"

namespace nyvalo::storage::cache {

// The lookups of one cache that found a current entry (hits) and those that did not (misses);
// each cache counts its own, and StorageCaches sums them.
struct CacheCounters {
  uint64_t hits = 0;
  uint64_t misses = 0;

  CacheCounters& operator+=(const CacheCounters& other) {
    hits += other.hits;
    misses += other.misses;
    return *this;
  }
};

// True when `path` names something inside `folder`, compared by path components as written
// (a trailing separator on `folder` is ignored): "r/t/a" is under "r/t", "r/t2/a" is not.
bool path_is_under(const std::filesystem::path& path, const std::filesystem::path& folder);

// Whether used + added > budget, without overflowing.
inline bool exceeds_budget(uint64_t used, uint64_t added, uint64_t budget) {
  return used > budget || added > budget - used;
}

// Map plus recency order; each path is held once in both. Owned by one cache; not thread-safe.
template <class V>
class LruMap {
 public:
  LruMap() = default;
  LruMap(const LruMap&) = delete;
  LruMap& operator=(const LruMap&) = delete;

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  // The value of `path`, or null; the order is left as it is.
  V* find(std::string_view path) {
    auto it = entries_.find(path);
    return it == entries_.end() ? nullptr : &it->second.value;
  }
  const V* find(std::string_view path) const {
    auto it = entries_.find(path);
    return it == entries_.end() ? nullptr : &it->second.value;
  }

  // The stored key and value of `path`, or nulls; the order is left as it is.
  std::pair<const std::string*, const V*> find_with_key(std::string_view path) const {
    auto it = entries_.find(path);
    if (it == entries_.end()) return {nullptr, nullptr};
    return {&it->first, &it->second.value};
  }

  // Moves `path` to the back (most recently used); an absent path changes nothing.
  void touch(std::string_view path) {
    auto it = entries_.find(path);
    if (it != entries_.end()) order_.splice(order_.end(), order_, it->second.place);
  }

  // Adds an absent path at the back.
  V& insert_back(std::string path, V value) {
    auto [it, inserted] = entries_.try_emplace(std::move(path), Slot{std::move(value), {}});
    it->second.place = order_.insert(order_.end(), &it->first);
    return it->second.value;
  }

  // Removes `path`; true when it was there, its value moved to `removed` when given.
  bool erase(std::string_view path, V* removed = nullptr) {
    auto it = entries_.find(path);
    if (it == entries_.end()) return false;
    if (removed != nullptr) *removed = std::move(it->second.value);
    order_.erase(it->second.place);
    entries_.erase(it);
    return true;
  }

  // Removes the least recently used path and returns its value; the map must not be empty.
  V pop_front() {
    auto it = entries_.find(*order_.front());
    V value = std::move(it->second.value);
    order_.pop_front();
    entries_.erase(it);
    return value;
  }

  // Removes every path inside `folder`, calling on_removed(value) for each.
  template <class F>
  void erase_under(const std::filesystem::path& folder, F&& on_removed) {
    for (auto place = order_.begin(); place != order_.end();) {
      if (!path_is_under(std::filesystem::path(**place), folder)) {
        ++place;
        continue;
      }
      auto it = entries_.find(**place);
      place = order_.erase(place);
      on_removed(it->second.value);
      entries_.erase(it);
    }
  }

  // Paths from least to most recently used.
  std::vector<std::string> paths_in_order() const {
    std::vector<std::string> paths;
    paths.reserve(order_.size());
    for (const std::string* path : order_) paths.push_back(*path);
    return paths;
  }

 private:
  // A value and its place in `order_`, whose element points at this entry's key.
  struct Slot {
    V value;
    std::list<const std::string*>::iterator place;
  };

  base::StringMap<Slot> entries_;
  std::list<const std::string*> order_;
};

}  // namespace nyvalo::storage::cache
