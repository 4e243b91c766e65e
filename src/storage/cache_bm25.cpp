/*
 * Builds searchable BM25 segments from mapped NBM3 sidecars and keeps them in a byte-bounded LRU
 * keyed by path. from_mmap checks the magic, parses the header and dictionary and indexes the
 * terms once, so each later search only wraps the parsed meta and the map in a view. The cache
 * weighs each entry by the file's size on disk at insertion, evicts from the least recent end
 * until the new weight fits, and serves an entry only while the file at its path is still the
 * mapped one.
 */
#include "storage/cache_bm25.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "index/sparse/nbm3_search.h"

namespace nyvalo::storage::cache {

Result<CachedBm25Segment> CachedBm25Segment::from_mmap(base::MappedFile file, std::optional<std::string_view> owner) {
  // The length test comes first, so memcmp never reads past a file shorter than the four-byte
  // magic.
  if (file.size() < 4 || std::memcmp(file.data(), "NBM3", 4) != 0) return Err("invalid BM25 sidecar (expected NBM3)");
  Result<index::sparse::Bm25Nbm3Meta> meta = index::sparse::Bm25Nbm3Meta::parse(file.bytes(), owner);
  if (!meta) return Err(std::move(meta).error());
  // Searched many times: each query term is found by its hash.
  meta->index_terms(file.bytes());
  return CachedBm25Segment{std::move(*meta), std::move(file)};
}

core::CandidateSet CachedBm25Segment::search(std::string_view query, size_t k) const {
  return index::sparse::Bm25Nbm3View::over(meta, file.bytes()).search(query, k);
}

core::CandidateSet CachedBm25Segment::search(const index::sparse::QueryTerms& query, size_t k) const {
  return index::sparse::Bm25Nbm3View::over(meta, file.bytes()).search(query, k);
}

uint64_t CachedBm25Segment::entry_bytes(const std::filesystem::path& path) {
  struct stat st;
  // A failed stat still yields a weight, so an unreadable file is charged the fixed fallback
  // rather than nothing.
  if (::stat(path.c_str(), &st) != 0) return kUnknownSidecarBytes;
  return static_cast<uint64_t>(st.st_size);
}

SegmentBm25Cache::SegmentBm25Cache(size_t index_bytes) : budget_bytes_(std::max<size_t>(index_bytes, 1024)) {}

SharedBm25Segment SegmentBm25Cache::get(std::string_view path, bool held) const {
  const auto [key, entry] = entries_.find_with_key(path);
  if (entry == nullptr) return nullptr;
  // A replaced or removed file makes the entry stale; it is reported absent but left in place,
  // since get changes nothing.
  if (!entry->segment->file.still_at(key->c_str(), held)) return nullptr;
  return entry->segment;
}

SharedBm25Segment SegmentBm25Cache::insert_loaded(const std::string& path, CachedBm25Segment loaded) {
  // The weight is read from the file on disk before the stale entry of the path leaves, not from
  // the map's length.
  const uint64_t weight = CachedBm25Segment::entry_bytes(path);
  invalidate(path);
  // Eviction stops once the map is empty, so a sidecar heavier than the whole budget is still
  // stored alone: with budget 1024, used 900 and weight 2000, every entry is popped and used
  // becomes 2000.
  while (exceeds_budget(used_bytes_, weight, budget_bytes_) && !entries_.empty()) {
    remove_weight(entries_.pop_front().weight);
  }
  used_bytes_ += weight;
  auto shared = std::make_shared<const CachedBm25Segment>(std::move(loaded));
  entries_.insert_back(path, Entry{shared, weight});
  return shared;
}

void SegmentBm25Cache::invalidate(std::string_view path) {
  Entry removed;
  if (entries_.erase(path, &removed)) remove_weight(removed.weight);
}

void SegmentBm25Cache::invalidate_under(const std::filesystem::path& folder) {
  entries_.erase_under(folder, [this](Entry& entry) { remove_weight(entry.weight); });
}

// Sums the stored weights path by path in recency order, apart from the running total that
// insertion and removal keep.
uint64_t SegmentBm25Cache::summed_weights() const {
  uint64_t sum = 0;
  for (const std::string& path : entries_.paths_in_order()) sum += entries_.find(path)->weight;
  return sum;
}

}  // namespace nyvalo::storage::cache
