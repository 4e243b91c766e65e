#include "engine/index_build/segment_bm25_loader.h"

#include <string>
#include <utility>

#include "storage/cache.h"

namespace nyvalo::engine::persist {

Result<storage::cache::CachedBm25Segment> load_cached_bm25_segment(const std::filesystem::path& path) {
  NYVALO_ASSIGN_OR_RETURN(base::MappedFile file, storage::cache::get_or_mmap(path, nullptr));
  Result<storage::cache::CachedBm25Segment> segment = storage::cache::CachedBm25Segment::from_mmap(std::move(file));
  if (!segment) {
    return Err("invalid BM25 sidecar at " + path.string() + " (expected NBM3): " + segment.error() +
               "; re-run: nyvalo-ingest resume");
  }
  return segment;
}

}  // namespace nyvalo::engine::persist
