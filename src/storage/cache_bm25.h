// The segment BM25 cache: per-segment NBM3 sidecars mapped and parsed ready to search, bounded by
// a byte budget. Shared between search threads behind a reader-writer lock (see StorageCaches).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mapped_file.h"
#include "base/result.h"
#include "core/candidate.h"
#include "index/sparse/bm25_nbm3.h"
#include "index/sparse/nbm3_search.h"
#include "storage/cache_lru.h"

namespace nyvalo::storage::cache {

// Weight of a sidecar whose size cannot be read.
inline constexpr uint64_t kUnknownSidecarBytes = 67108864;

// One segment BM25 sidecar ready to search: its parsed header and dictionary beside the map they
// describe. Immutable once built; shared by the cache and the searches holding it.
struct CachedBm25Segment {
  index::sparse::Bm25Nbm3Meta meta;
  base::MappedFile file;

  // Checks the length and the "NBM3" magic, then parses the header and dictionary only; a keyed
  // file verifies only for its `owner` (Bm25Nbm3Meta::parse).
  static Result<CachedBm25Segment> from_mmap(base::MappedFile file, std::optional<std::string_view> owner = std::nullopt);

  // The at most k best documents for the query (block-max WAND over the map), best first.
  core::CandidateSet search(std::string_view query, size_t k) const;
  core::CandidateSet search(const index::sparse::QueryTerms& query, size_t k) const;

  // The file's current size, or 64 MiB when it cannot be read.
  static uint64_t entry_bytes(const std::filesystem::path& path);
};

using SharedBm25Segment = std::shared_ptr<const CachedBm25Segment>;

// LRU of searchable sidecars keyed by path. `get` is safe under shared access and changes
// nothing; every other member needs exclusive access.
class SegmentBm25Cache {
 public:
  // Budget max(index_bytes, 1024).
  explicit SegmentBm25Cache(size_t index_bytes);

  // The entry of `path` when the file there is still the one it maps; none otherwise. Counts
  // nothing and leaves the order alone. The path is stat'ed at most once.
  SharedBm25Segment get(std::string_view path, bool held = false) const;

  // Makes `path` the most recent; an absent path changes nothing.
  void touch(std::string_view path) { entries_.touch(path); }

  // A current entry counts a hit and becomes the most recent. Otherwise a miss counts and
  // loader() (returning Result<CachedBm25Segment>) runs; its error is returned with nothing else
  // changed. The new entry replaces a stale one of the path, evicts the least recent entries
  // while the budget would be exceeded, and is stored weighing entry_bytes(path).
  template <class Loader>
  Result<SharedBm25Segment> get_or_insert(const std::string& path, Loader&& loader) {
    if (SharedBm25Segment current = get(path)) {
      ++counters_.hits;
      touch(path);
      return current;
    }
    ++counters_.misses;
    Result<CachedBm25Segment> loaded = loader();
    if (!loaded) return Err(std::move(loaded).error());
    return insert_loaded(path, std::move(*loaded));
  }

  // Drops one path; an absent path changes nothing.
  void invalidate(std::string_view path);
  void invalidate_under(const std::filesystem::path& folder);

  size_t budget_bytes() const { return budget_bytes_; }
  uint64_t used_bytes() const { return used_bytes_; }
  size_t size() const { return entries_.size(); }
  const CacheCounters& counters() const { return counters_; }
  uint64_t hits() const { return counters_.hits; }
  uint64_t misses() const { return counters_.misses; }
  std::vector<std::string> paths_in_order() const { return entries_.paths_in_order(); }
  // The sum of the entries' weights, walked; equal to used_bytes() (for checks).
  uint64_t summed_weights() const;

 private:
  // The weight is the one added at insertion, and the one subtracted at removal.
  struct Entry {
    SharedBm25Segment segment;
    uint64_t weight = 0;
  };

  SharedBm25Segment insert_loaded(const std::string& path, CachedBm25Segment loaded);
  void remove_weight(uint64_t weight) { used_bytes_ = used_bytes_ > weight ? used_bytes_ - weight : 0; }

  LruMap<Entry> entries_;
  size_t budget_bytes_;
  uint64_t used_bytes_ = 0;
  CacheCounters counters_;
};

}  // namespace nyvalo::storage::cache
