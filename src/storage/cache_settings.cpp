/*
 * Caches parsed manifest settings by path under one mutex; a lookup succeeds only while the stored
 * identity equals the caller's, and store overwrites any earlier entry.
 */
#include "storage/cache_settings.h"

#include <iterator>

#include "storage/cache_lru.h"

namespace nyvalo::storage::cache {

std::optional<ManifestSettings> ManifestSettingsCache::find(const std::filesystem::path& path,
                                                            const base::FileIdentity& identity) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(path.native());
  // A changed file leaves its old entry in place until the next store replaces it.
  if (it == entries_.end() || !(it->second.identity == identity)) return std::nullopt;
  return it->second;
}

void ManifestSettingsCache::store(const std::filesystem::path& path, const ManifestSettings& settings) {
  std::lock_guard lock(mutex_);
  entries_[path.native()] = settings;
}

void ManifestSettingsCache::invalidate_under(const std::filesystem::path& folder) {
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    it = path_is_under(it->first, folder) ? entries_.erase(it) : std::next(it);
  }
}

}  // namespace nyvalo::storage::cache
