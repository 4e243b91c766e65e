#include "storage/cache.h"


#include "base/diagnostic.h"
#include "base/text_format.h"
#include "storage/columnar/reader.h"

namespace nyvalo::storage::cache {

StorageCaches::StorageCaches(size_t segment_entries, size_t index_bytes)
    : segment_cache(segment_entries),
      index_blob_cache(index_bytes),
      bm25_cache(index_bytes),
      numa(NumaConfig::from_env()) {
  if (env_flag_on("NYVALO_CACHE_DEBUG") || env_flag_on("NYVALO_CACHE_AUTO")) {
    base::write_diagnostic_line(
        base::format_text("nyvalo: index cache budget {} bytes (segment entries {})", index_bytes, segment_entries));
  }
}

std::pair<uint64_t, uint64_t> StorageCaches::combined_stats() const {
  CacheCounters sum = segment_cache.counters();
  sum += index_blob_cache.counters();
  if (!bm25_cache.poisoned()) sum += bm25_cache.read()->counters();
  return {sum.hits, sum.misses};
}

void StorageCaches::invalidate_segment(const std::filesystem::path& path) {
  segment_cache.invalidate(path.native());
  if (!segment_maps.poisoned()) segment_maps.write()->invalidate(path.native());
}

void StorageCaches::invalidate_bm25_segment(const std::filesystem::path& path) {
  if (bm25_cache.poisoned()) return;  // a poisoned cache is never read again
  bm25_cache.write()->invalidate(path.native());
}

void StorageCaches::invalidate_route(const std::filesystem::path& path) {
  if (route_mmaps.poisoned()) return;
  route_mmaps.write()->invalidate(path.native());
}

void StorageCaches::invalidate_lexicon(const std::filesystem::path& path) {
  if (lexicon_maps.poisoned()) return;
  lexicon_maps.write()->invalidate(path.native());
}

void StorageCaches::invalidate_folder(const std::filesystem::path& folder) {
  segment_cache.invalidate_under(folder);
  index_blob_cache.invalidate_under(folder);
  if (!bm25_cache.poisoned()) bm25_cache.write()->invalidate_under(folder);
  if (!route_mmaps.poisoned()) route_mmaps.write()->invalidate_under(folder);
  if (!lexicon_maps.poisoned()) lexicon_maps.write()->invalidate_under(folder);
  if (!segment_maps.poisoned()) segment_maps.write()->invalidate_under(folder);
  manifest_settings.invalidate_under(folder);
}

Result<SharedRouteMap> StorageCaches::route_map(const std::filesystem::path& path) {
  if (!route_mmaps.poisoned()) {
    if (SharedRouteMap hit = route_mmaps.read()->find(path.native(), held_files)) return hit;
  }
  NYVALO_ASSIGN_OR_RETURN(base::MappedFile file, base::MappedFile::open(path));
  auto map = std::make_shared<const RouteMap>(RouteMap::over(std::move(file)));
  {
    auto maps = route_mmaps.write();
    if (!route_mmaps.poisoned()) maps->insert(path.native(), map);
  }
  return map;
}

Result<SharedLexiconMap> StorageCaches::lexicon_map(const std::filesystem::path& path) {
  if (!lexicon_maps.poisoned()) {
    if (SharedLexiconMap hit = lexicon_maps.read()->find(path.native(), held_files)) return hit;
  }
  NYVALO_ASSIGN_OR_RETURN(base::MappedFile file, base::MappedFile::open(path));
  auto map = std::make_shared<const LexiconMap>(LexiconMap::over(std::move(file)));
  {
    auto maps = lexicon_maps.write();
    if (!lexicon_maps.poisoned()) maps->insert(path.native(), map);
  }
  return map;
}

Result<base::MappedFile> StorageCaches::segment_map(const std::filesystem::path& path) {
  if (!segment_maps.poisoned()) {
    if (std::shared_ptr<const SegmentMap> hit = segment_maps.read()->find(path.native(), held_files)) return hit->file;
  }
  NYVALO_ASSIGN_OR_RETURN(base::MappedFile file, base::MappedFile::open(path));
  {
    auto maps = segment_maps.write();
    if (!segment_maps.poisoned()) maps->insert(path.native(), std::make_shared<const SegmentMap>(SegmentMap{file}));
  }
  return file;
}

Result<base::MappedFile> StorageCaches::route_mmap(const std::filesystem::path& path) {
  NYVALO_ASSIGN_OR_RETURN(SharedRouteMap map, route_map(path));
  return map->file;
}

Result<base::MappedFile> get_or_mmap(const std::filesystem::path& path, StorageCaches* caches) {
  if (caches != nullptr) {
    if (std::optional<base::MappedFile> hit = caches->index_blob_cache.get(path.native(), caches->held_files)) return *std::move(hit);
  }
  NYVALO_ASSIGN_OR_RETURN(base::MappedFile file, base::MappedFile::open(path));
  if (caches != nullptr) {
    if (caches->numa.prefetch && !file.empty()) file.advise_will_need();
    caches->index_blob_cache.insert(path.native(), file);
  }
  return file;
}

Result<std::vector<columnar::ColumnarDoc>> read_segment_cached(const std::filesystem::path& path,
                                                               StorageCaches* caches) {
  if (caches == nullptr) return columnar::reader::read_segment(path);
  const std::optional<base::FileIdentity> before = base::file_identity(path);
  if (SharedDocs hit = caches->segment_cache.get(path.native(), before)) return *hit;
  Result<std::vector<columnar::ColumnarDoc>> documents = columnar::reader::read_segment(path);
  if (!documents) return documents;
  // Rows read while the file was being replaced are returned but not kept.
  const std::optional<base::FileIdentity> after = base::file_identity(path);
  if (before && after && *before == *after) caches->segment_cache.insert(path.native(), *documents, *before);
  return documents;
}

}  // namespace nyvalo::storage::cache
