// The engine's cache set between table persistence and the file system: segment rows, mapped
// index files, searchable segment BM25 sidecars, mapped route files and the manifest settings,
// with the read-ahead setting. Every operation also works without a cache set, reading or mapping the file directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/mapped_file.h"
#include "base/result.h"
#include "storage/cache_bm25.h"
#include "storage/cache_config.h"
#include "storage/cache_index_blob.h"
#include "storage/cache_lock.h"
#include "storage/cache_mapped_view.h"
#include "storage/cache_segment.h"
#include "storage/cache_settings.h"
#include "storage/columnar/schema.h"
#include "storage/numa.h"

namespace nyvalo::storage::cache {

// Message of a cached BM25 lookup after a writer of the BM25 cache failed.
inline constexpr const char* kBm25LockPoisoned = "segment_bm25 cache lock poisoned";

// One per engine, owned by it. The segment and index-file caches need the engine's exclusive
// access; the BM25 cache, the route maps and the lexicon maps sit behind their own reader-writer
// locks, which are never held together.
struct StorageCaches {
  SegmentCache segment_cache;
  IndexBlobCache index_blob_cache;
  PoisonLocked<SegmentBm25Cache> bm25_cache;
  PoisonLocked<RouteMapTable> route_mmaps;
  PoisonLocked<LexiconMapTable> lexicon_maps;
  PoisonLocked<SegmentMapTable> segment_maps;
  // The manifest settings of the engine's tables (persist/table_settings.h reads through it).
  mutable ManifestSettingsCache manifest_settings;
  NumaConfig numa;
  // The engine holds its folder's lock: a cached map is taken as the file at its path while no
  // file of the process changed since it was last confirmed (base::MappedFile::still_at), so a
  // search makes no file-system call and keeps reading the files it opened.
  bool held_files = false;

  // Empty caches of the given sizes; prints the budget line when NYVALO_CACHE_DEBUG or
  // NYVALO_CACHE_AUTO is on.
  StorageCaches(size_t segment_entries, size_t index_bytes);
  StorageCaches(const StorageCaches&) = delete;
  StorageCaches& operator=(const StorageCaches&) = delete;

  static StorageCaches default_from_env() {
    const CacheConfig config = CacheConfig::from_env();
    return StorageCaches(config.segment_entries, config.index_bytes);
  }

  // (hits, misses) summed over the segment, index-file and BM25 caches; a poisoned BM25 cache
  // counts as 0 and 0.
  std::pair<uint64_t, uint64_t> combined_stats() const;

  // Drops the segment's rows and its map.
  void invalidate_segment(const std::filesystem::path& path);
  void invalidate_index_blob(const std::filesystem::path& path) { index_blob_cache.invalidate(path.native()); }
  // Drops one path from the BM25 cache or the route maps (their locks are taken).
  void invalidate_bm25_segment(const std::filesystem::path& path);
  void invalidate_route(const std::filesystem::path& path);
  void invalidate_lexicon(const std::filesystem::path& path);
  // Drops every entry inside `folder` from all seven caches, compared by path components, for a
  // dropped table, a compaction or an index rebuild.
  void invalidate_folder(const std::filesystem::path& folder);
  void invalidate_table(const std::filesystem::path& root, const std::string& table) { invalidate_folder(root / table); }

  // The route file mapped and opened, from the route maps when the file is unchanged; otherwise
  // mapped anew with no lock held and stored. A poisoned lock maps on every call, storing nothing.
  Result<SharedRouteMap> route_map(const std::filesystem::path& path);
  // The same, only the map.
  Result<base::MappedFile> route_mmap(const std::filesystem::path& path);

  // The segment lexicon mapped and parsed, from the lexicon maps when the file is unchanged;
  // otherwise mapped anew with no lock held and stored. A poisoned lock maps on every call.
  Result<SharedLexiconMap> lexicon_map(const std::filesystem::path& path);

  // The segment file mapped whole, from the segment maps while the file is at its path (see
  // held_files): a file removed or replaced by another process is read as it was mapped. Otherwise
  // mapped anew with no lock held and kept until its path or folder is invalidated. A poisoned
  // lock maps on every call. Failures carry the system's text.
  Result<base::MappedFile> segment_map(const std::filesystem::path& path);

  // The BM25 sidecar ready to search: looked up under the read lock, else loaded under the write
  // lock through get_or_insert with `loader`. The caller searches the entry after the lock is
  // released, so a load never waits for a search. Fails with kBm25LockPoisoned once poisoned.
  // The stored BM25 sidecar of `path` while it is current; none otherwise (or once poisoned).
  SharedBm25Segment stored_bm25_segment(const std::filesystem::path& path) {
    if (bm25_cache.poisoned()) return nullptr;
    return bm25_cache.read()->get(path.native(), held_files);
  }

  template <class Loader>
  Result<SharedBm25Segment> bm25_segment(const std::filesystem::path& path, Loader&& loader) {
    if (!bm25_cache.poisoned()) {
      if (SharedBm25Segment hit = bm25_cache.read()->get(path.native(), held_files)) return hit;
    }
    auto cache = bm25_cache.write();
    if (bm25_cache.poisoned()) return Err(kBm25LockPoisoned);
    return cache->get_or_insert(path.native(), std::forward<Loader>(loader));
  }
};

// The whole file mapped read-only. With caches: a current index-file cache entry, else a new map,
// advised for read-ahead when prefetch is on and the file is not empty, then cached. Without:
// only mapped. Failures carry the system's text and change no cache.
Result<base::MappedFile> get_or_mmap(const std::filesystem::path& path, StorageCaches* caches);

// Every row of a segment file. With caches: a copy of a current cached list, else read and a copy
// cached (only when the file did not change while it was read). A read error is returned
// unchanged and caches nothing.
Result<std::vector<columnar::ColumnarDoc>> read_segment_cached(const std::filesystem::path& path,
                                                               StorageCaches* caches);

}  // namespace nyvalo::storage::cache
