// Memory-mapped index files kept with a view opened over their bytes: the segment lexicons (NLEX),
// so the segment pre-filter of a search probes a lexicon without reading or parsing it, and the
// term route files (NBRT), whose view has its entries indexed so a routed query probes the map
// without walking it from the start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/mapped_file.h"
#include "base/siphash.h"
#include "index/sparse/bm25_lexicon.h"
#include "index/sparse/bm25_route.h"
#include "storage/cache_lru.h"

namespace nyvalo::storage::cache {

// One mapped file. `view` borrows the map's bytes (which never move while `file` lives); none
// when the bytes do not open as a `View` (`Open` opens one). Immutable, shared.
template <class View, std::optional<View> (*Open)(std::span<const uint8_t>)>
struct MappedView {
  base::MappedFile file;
  std::optional<View> view;

  static MappedView over(base::MappedFile file) {
    MappedView map;
    map.file = std::move(file);
    map.view = Open(map.file.bytes());
    return map;
  }
};

// Path -> mapped view, identity-checked on every lookup; entries leave only when their folder or
// path is invalidated (a dropped table, a compaction). Lives behind one of StorageCaches' locks.
template <class Map>
class MappedViewTable {
 public:
  using Shared = std::shared_ptr<const Map>;

  // The map of `path` when the file there is still the mapped one; none otherwise.
  // `held`: see base::MappedFile::still_at.
  Shared find(std::string_view path, bool held = false) const {
    auto it = maps_.find(path);
    if (it == maps_.end()) return nullptr;
    if (!it->second->file.still_at(it->first.c_str(), held)) return nullptr;
    return it->second;
  }
  // Stores the map, replacing any map of the path.
  void insert(const std::string& path, Shared map) { maps_.insert_or_assign(path, std::move(map)); }
  void invalidate(std::string_view path) {
    if (auto it = maps_.find(path); it != maps_.end()) maps_.erase(it);
  }
  void invalidate_under(const std::filesystem::path& folder) {
    std::erase_if(maps_, [&](const auto& item) { return path_is_under(std::filesystem::path(item.first), folder); });
  }
  size_t size() const { return maps_.size(); }

 private:
  base::StringMap<Shared> maps_;
};

// The lexicon view of a map's bytes; none when they do not parse.
std::optional<index::sparse::Bm25LexiconView> open_lexicon_view(std::span<const uint8_t> bytes);
// The route view of a map's bytes with its entries indexed; none when they do not open.
std::optional<index::sparse::Bm25RouteView> open_route_view(std::span<const uint8_t> bytes);

// A segment file mapped whole, read by the SQL scans and fetches of a table kept in segments.
struct SegmentMap {
  base::MappedFile file;
};

using LexiconMap = MappedView<index::sparse::Bm25LexiconView, open_lexicon_view>;
using RouteMap = MappedView<index::sparse::Bm25RouteView, open_route_view>;
using LexiconMapTable = MappedViewTable<LexiconMap>;
using RouteMapTable = MappedViewTable<RouteMap>;
using SharedLexiconMap = LexiconMapTable::Shared;
using SharedRouteMap = RouteMapTable::Shared;
using SegmentMapTable = MappedViewTable<SegmentMap>;

}  // namespace nyvalo::storage::cache
