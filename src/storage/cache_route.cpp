/*
 * Keeps mapped term route files with their opened views in a path table that has no size limit.
 * find compares the stored file identity with the file now at the path, and reports a mismatch as
 * absent. Removal is left to invalidate and invalidate_under.
 */
#include "storage/cache_route.h"

#include <utility>

#include "storage/cache_lru.h"

namespace nyvalo::storage::cache {

RouteMap RouteMap::over(base::MappedFile file) {
  RouteMap map;
  map.file = std::move(file);
  if (Result<index::sparse::Bm25RouteView> view = index::sparse::Bm25RouteView::open(map.file.bytes())) {
    // Entries are indexed only when the view opens; a failed open still stores the map, with no
    // view.
    view->index_entries();
    map.view = std::move(*view);
  }
  return map;
}

SharedRouteMap RouteMapTable::find(std::string_view path) const {
  auto it = maps_.find(path);
  if (it == maps_.end()) return nullptr;
  const std::optional<base::FileIdentity> current = base::file_identity(it->first.c_str());
  // A path that cannot be identified, such as a removed file, also counts as stale.
  if (!current || it->second->file.identity() != *current) return nullptr;
  return it->second;
}

void RouteMapTable::insert(const std::string& path, SharedRouteMap map) { maps_.insert_or_assign(path, std::move(map)); }

void RouteMapTable::invalidate(std::string_view path) {
  if (auto it = maps_.find(path); it != maps_.end()) maps_.erase(it);
}

void RouteMapTable::invalidate_under(const std::filesystem::path& folder) {
  std::erase_if(maps_, [&](const auto& item) { return path_is_under(std::filesystem::path(item.first), folder); });
}

}  // namespace nyvalo::storage::cache
