// The segment cache: decoded rows of recently read Parquet segment files, bounded by an entry
// count. Each entry remembers which file it was read from, so a replaced file is read again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mapped_file.h"
#include "storage/cache_lru.h"
#include "storage/columnar/schema.h"

namespace nyvalo::storage::cache {

// One segment file's rows, shared read-only between the cache and its readers.
using SharedDocs = std::shared_ptr<const std::vector<columnar::ColumnarDoc>>;

// LRU of segment rows keyed by path; owned by StorageCaches and used under its exclusive access.
class SegmentCache {
 public:
  // Holds at most max(segment_entries, 1) files.
  explicit SegmentCache(size_t segment_entries);

  // The rows cached for `path` when the file there is still the one they were read from: a hit
  // counts and makes the path the most recent. Otherwise a miss counts and a stale entry is
  // dropped. The path is stat'ed once.
  SharedDocs get(std::string_view path);
  // The same against an identity the caller already has (none: no file at the path).
  SharedDocs get(std::string_view path, const std::optional<base::FileIdentity>& current);

  // Stores the rows read from the file of `identity`. A present path is replaced in place and
  // becomes the most recent, evicting nothing; otherwise the least recent paths leave first while
  // the cache is full.
  void insert(std::string path, std::vector<columnar::ColumnarDoc> documents, const base::FileIdentity& identity);

  // Drops one path; an absent path changes nothing.
  void invalidate(std::string_view path);
  // Drops every path inside `folder` (by path components).
  void invalidate_under(const std::filesystem::path& folder);

  size_t capacity() const { return capacity_; }
  size_t size() const { return entries_.size(); }
  const CacheCounters& counters() const { return counters_; }
  uint64_t hits() const { return counters_.hits; }
  uint64_t misses() const { return counters_.misses; }
  std::vector<std::string> paths_in_order() const { return entries_.paths_in_order(); }

 private:
  struct Entry {
    SharedDocs documents;
    base::FileIdentity identity;
  };

  LruMap<Entry> entries_;
  size_t capacity_;
  CacheCounters counters_;
};

}  // namespace nyvalo::storage::cache
