// The index-file cache: read-only maps of whole index files, bounded by a byte budget. An entry
// weighs the map's length and remembers the file it maps, so a replaced file is mapped again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mapped_file.h"
#include "storage/cache_lru.h"

namespace nyvalo::storage::cache {

// LRU of mapped files keyed by path; owned by StorageCaches and used under its exclusive access.
class IndexBlobCache {
 public:
  // Budget max(index_bytes, 1024).
  explicit IndexBlobCache(size_t index_bytes);

  // The map of `path` when the file there is still the mapped one: a hit counts and the path
  // becomes the most recent. Otherwise a miss counts and a stale entry is dropped.
  std::optional<base::MappedFile> get(std::string_view path, bool held = false);
  std::optional<base::MappedFile> get(std::string_view path, const std::optional<base::FileIdentity>& current);

  // Stores the map, weighing its length: a present path leaves first, then the least recent
  // paths while the budget would be exceeded. A map larger than the whole budget is kept alone.
  void insert(std::string path, base::MappedFile file);

  // Drops one path; an absent path changes nothing.
  void invalidate(std::string_view path);
  void invalidate_under(const std::filesystem::path& folder);

  size_t budget_bytes() const { return budget_bytes_; }
  size_t used_bytes() const { return used_bytes_; }
  size_t size() const { return entries_.size(); }
  const CacheCounters& counters() const { return counters_; }
  uint64_t hits() const { return counters_.hits; }
  uint64_t misses() const { return counters_.misses; }
  std::vector<std::string> paths_in_order() const { return entries_.paths_in_order(); }

 private:
  // The weight is the one added at insertion, and the one subtracted at removal.
  struct Entry {
    base::MappedFile file;
    size_t weight = 0;
  };

  void remove_weight(size_t weight) { used_bytes_ = used_bytes_ > weight ? used_bytes_ - weight : 0; }

  LruMap<Entry> entries_;
  size_t budget_bytes_;
  size_t used_bytes_ = 0;
  CacheCounters counters_;
};

}  // namespace nyvalo::storage::cache
