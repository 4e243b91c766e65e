/*
 * Keeps whole-file maps in a byte-bounded LRU keyed by path, each entry weighed by its map's
 * length. A lookup counts a hit only when the stored map still matches the file at the path; it
 * then refreshes the entry's recency and returns a copy of the map handle. A stale entry is
 * dropped at once, so the next insert maps the file again. Insertion removes any old entry of the
 * path first, then evicts from the least recent end until the new weight fits.
 */
#include "storage/cache_index_blob.h"

#include <algorithm>
#include <utility>

namespace nyvalo::storage::cache {

IndexBlobCache::IndexBlobCache(size_t index_bytes) : budget_bytes_(std::max<size_t>(index_bytes, 1024)) {}

std::optional<base::MappedFile> IndexBlobCache::get(std::string_view path, bool held) {
  // Only a present entry needs the file's identity.
  const auto [key, entry] = entries_.find_with_key(path);
  if (entry == nullptr) {
    ++counters_.misses;
    return std::nullopt;
  }
  if (entry->file.still_at(key->c_str(), held)) {
    ++counters_.hits;
    entries_.touch(path);
    return entry->file;
  }
  ++counters_.misses;
  invalidate(path);
  return std::nullopt;
}

std::optional<base::MappedFile> IndexBlobCache::get(std::string_view path,
                                                    const std::optional<base::FileIdentity>& current) {
  // The caller supplies the current identity; an absent identity counts as a mismatch and drops a
  // present entry.
  Entry* entry = entries_.find(path);
  if (entry != nullptr && current && entry->file.identity() == *current) {
    ++counters_.hits;
    entries_.touch(path);
    return entry->file;
  }
  ++counters_.misses;
  if (entry != nullptr) invalidate(path);
  return std::nullopt;
}

void IndexBlobCache::insert(std::string path, base::MappedFile file) {
  const size_t weight = file.size();
  invalidate(path);
  while (exceeds_budget(used_bytes_, weight, budget_bytes_) && !entries_.empty()) remove_weight(entries_.pop_front().weight);
  used_bytes_ += weight;
  entries_.insert_back(std::move(path), Entry{std::move(file), weight});
}

void IndexBlobCache::invalidate(std::string_view path) {
  Entry removed;
  if (entries_.erase(path, &removed)) remove_weight(removed.weight);
}

void IndexBlobCache::invalidate_under(const std::filesystem::path& folder) {
  entries_.erase_under(folder, [this](Entry& entry) { remove_weight(entry.weight); });
}

}  // namespace nyvalo::storage::cache
