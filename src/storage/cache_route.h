// The route maps: memory maps of term route files (NBRT), each kept with its opened view and the
// view's entry index, so a routed query probes the map without walking it from the start.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/mapped_file.h"
#include "base/siphash.h"
#include "index/sparse/bm25_route.h"

namespace nyvalo::storage::cache {

// One mapped route file. `view` borrows the map's bytes (which never move while `file` lives)
// and has its entries indexed; none when the bytes do not open as a route. Immutable, shared.
struct RouteMap {
  base::MappedFile file;
  std::optional<index::sparse::Bm25RouteView> view;

  // Opens the view over the map and indexes its entries.
  static RouteMap over(base::MappedFile file);
};

using SharedRouteMap = std::shared_ptr<const RouteMap>;

// Path -> route map, never evicted; lives behind StorageCaches' second reader-writer lock.
class RouteMapTable {
 public:
  // The map of `path` when the file there is still the mapped one; none otherwise.
  SharedRouteMap find(std::string_view path) const;
  // Stores the map, replacing any map of the path.
  void insert(const std::string& path, SharedRouteMap map);
  void invalidate(std::string_view path);
  void invalidate_under(const std::filesystem::path& folder);
  size_t size() const { return maps_.size(); }

 private:
  base::StringMap<SharedRouteMap> maps_;
};

}  // namespace nyvalo::storage::cache
