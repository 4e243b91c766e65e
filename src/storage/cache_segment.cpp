/*
 * Keeps decoded segment rows in an LRU keyed by path, each paired with the identity of the file it
 * was read from. Lookups check that identity against the current file, count a hit or miss, and
 * drop a stale entry at once. Inserts replace in place or evict from the front until there is
 * room.
 */
#include "storage/cache_segment.h"

#include <algorithm>
#include <utility>

namespace nyvalo::storage::cache {

// A zero capacity becomes one, so insert always has room for the entry it adds.
SegmentCache::SegmentCache(size_t segment_entries) : capacity_(std::max<size_t>(segment_entries, 1)) {}

SharedDocs SegmentCache::get(std::string_view path) {
  // Only a present entry needs the file's identity.
  const auto [key, entry] = entries_.find_with_key(path);
  if (entry == nullptr) {
    ++counters_.misses;
    return nullptr;
  }
  // The stored key is used for the stat because it is a NUL-terminated string, which the
  // string_view argument need not be.
  return get(path, base::file_identity(key->c_str()));
}

SharedDocs SegmentCache::get(std::string_view path, const std::optional<base::FileIdentity>& current) {
  Entry* entry = entries_.find(path);
  if (entry != nullptr && current && entry->identity == *current) {
    ++counters_.hits;
    entries_.touch(path);
    return entry->documents;
  }
  ++counters_.misses;
  if (entry != nullptr) entries_.erase(path);
  return nullptr;
}

void SegmentCache::insert(std::string path, std::vector<columnar::ColumnarDoc> documents,
                          const base::FileIdentity& identity) {
  auto shared = std::make_shared<const std::vector<columnar::ColumnarDoc>>(std::move(documents));
  if (Entry* present = entries_.find(path)) {
    *present = Entry{std::move(shared), identity};
    entries_.touch(path);
    return;
  }
  while (entries_.size() >= capacity_ && !entries_.empty()) entries_.pop_front();
  entries_.insert_back(std::move(path), Entry{std::move(shared), identity});
}

void SegmentCache::invalidate(std::string_view path) { entries_.erase(path); }

void SegmentCache::invalidate_under(const std::filesystem::path& folder) {
  entries_.erase_under(folder, [](Entry&) {});
}

}  // namespace nyvalo::storage::cache
