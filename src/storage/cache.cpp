/*
 * Implements the engine's cache set and the two free helpers that read or map a file with or
 * without it. Each lookup first tries a cache under a read lock or the engine's own access, then
 * maps or reads the file with no lock held and stores the result under a write lock. A cache
 * behind a poisoned lock is skipped on lookup and on invalidation, while the file is still mapped
 * or read and returned. The held_files flag is passed to every lookup so an entry is judged
 * current by the same rule everywhere.
 */
#include "storage/cache.h"


#include "base/diagnostic.h"
#include "base/text_format.h"
#include "storage/columnar/reader.h"

namespace nyvalo::storage::cache {

// index_bytes sizes both the index-file cache and the BM25 cache, so each may use that whole
// budget.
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
  // Only the three caches with counters are summed; the route, lexicon and segment map tables add
  // nothing.
  if (!bm25_cache.poisoned()) sum += bm25_cache.read()->counters();
  return {sum.hits, sum.misses};
}

void StorageCaches::invalidate_segment(const std::filesystem::path& path) {
  // Clears the row cache and the segment maps only; the index-file and BM25 entries of the same
  // path are dropped by their own invalidate calls.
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

// The unlocked caches are cleared first, then each locked table in turn; every write guard is a
// temporary that ends with its statement, so no two locks are ever held together.
void StorageCaches::invalidate_folder(const std::filesystem::path& folder) {
  segment_cache.invalidate_under(folder);
  index_blob_cache.invalidate_under(folder);
  if (!bm25_cache.poisoned()) bm25_cache.write()->invalidate_under(folder);
  if (!route_mmaps.poisoned()) route_mmaps.write()->invalidate_under(folder);
  if (!lexicon_maps.poisoned()) lexicon_maps.write()->invalidate_under(folder);
  if (!segment_maps.poisoned()) segment_maps.write()->invalidate_under(folder);
  manifest_settings.invalidate_under(folder);
}

namespace {

// The entry of `path` in `maps` while the file there is the mapped one (see held_files); otherwise
// the file mapped anew with no lock held, made into an entry by `make` and stored. A poisoned lock
// maps on every call.
template <class Table, class Make>
Result<typename Table::Shared> held_map(PoisonLocked<Table>& maps, const std::filesystem::path& path, bool held,
                                        Make make) {
  if (!maps.poisoned()) {
    // The read guard is a temporary, released before the file is mapped below, so a slow map never
    // blocks other readers.
    if (typename Table::Shared hit = maps.read()->find(path.native(), held)) return hit;
  }
  // Two callers that miss together each map the file and each insert an entry.
  NYVALO_ASSIGN_OR_RETURN(base::MappedFile file, base::MappedFile::open(path));
  // Whatever `make` builds from the mapped file is wrapped in a new shared entry, so callers and
  // the table share it.
  typename Table::Shared map = std::make_shared<typename Table::Shared::element_type>(make(std::move(file)));
  {
    auto table = maps.write();
    // Poisoning is checked again after the write lock is taken, since a writer may have failed in
    // the meantime; the new map is then returned but not stored.
    if (!maps.poisoned()) table->insert(path.native(), map);
  }
  return map;
}

}  // namespace

Result<SharedRouteMap> StorageCaches::route_map(const std::filesystem::path& path) {
  return held_map(route_mmaps, path, held_files, [](base::MappedFile file) { return RouteMap::over(std::move(file)); });
}

Result<SharedLexiconMap> StorageCaches::lexicon_map(const std::filesystem::path& path) {
  return held_map(lexicon_maps, path, held_files,
                  [](base::MappedFile file) { return LexiconMap::over(std::move(file)); });
}

Result<base::MappedFile> StorageCaches::segment_map(const std::filesystem::path& path) {
  NYVALO_ASSIGN_OR_RETURN(std::shared_ptr<const SegmentMap> map,
                          held_map(segment_maps, path, held_files,
                                   [](base::MappedFile file) { return SegmentMap{std::move(file)}; }));
  // Hands back the file member of the shared entry; the entry itself stays in the segment maps.
  return map->file;
}

Result<base::MappedFile> StorageCaches::route_mmap(const std::filesystem::path& path) {
  NYVALO_ASSIGN_OR_RETURN(SharedRouteMap map, route_map(path));
  return map->file;
}

Result<base::MappedFile> get_or_mmap(const std::filesystem::path& path, StorageCaches* caches) {
  if (caches != nullptr) {
    // A hit is taken only when the cache judges the entry current for held_files.
    if (std::optional<base::MappedFile> hit = caches->index_blob_cache.get(path.native(), caches->held_files)) return *std::move(hit);
  }
  NYVALO_ASSIGN_OR_RETURN(base::MappedFile file, base::MappedFile::open(path));
  if (caches != nullptr) {
    // Read-ahead is advised only with prefetch on and a non-empty file; the map is cached either
    // way.
    if (caches->numa.prefetch && !file.empty()) file.advise_will_need();
    caches->index_blob_cache.insert(path.native(), file);
  }
  return file;
}

Result<std::vector<columnar::ColumnarDoc>> read_segment_cached(const std::filesystem::path& path,
                                                               StorageCaches* caches) {
  if (caches == nullptr) return columnar::reader::read_segment(path);
  // The identity is read before both the lookup and the read, so an entry is matched against the
  // file as it stood before reading.
  const std::optional<base::FileIdentity> before = base::file_identity(path);
  // The cached list is shared, so the caller receives its own copy of the rows.
  if (SharedDocs hit = caches->segment_cache.get(path.native(), before)) return *hit;
  Result<std::vector<columnar::ColumnarDoc>> documents = columnar::reader::read_segment(path);
  if (!documents) return documents;
  // Rows read while the file was being replaced are returned but not kept.
  const std::optional<base::FileIdentity> after = base::file_identity(path);
  // Cached only when both identities were found and match: if the file was replaced mid-read, or
  // either identity call returned none, the rows go back uncached.
  if (before && after && *before == *after) caches->segment_cache.insert(path.native(), *documents, *before);
  return documents;
}

}  // namespace nyvalo::storage::cache
