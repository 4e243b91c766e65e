// Loading one segment BM25 sidecar (an NBM3 file) ready to search, as the segment BM25 cache's
// loader and for uncached searches.
#pragma once

#include <filesystem>

#include "base/result.h"
#include "storage/cache_bm25.h"

namespace nyvalo::engine::persist {

// Maps the whole file (no cache, no read-ahead advice), parses its header and dictionary (its
// checksum checked) and checks its document count against the manifest's row count for the
// segment. A mapping failure is the system's text unchanged; a file that is not a readable NBM3 sidecar is
// "invalid BM25 sidecar at <path> (expected NBM3): <reason>; re-run: nyvalo-ingest resume".
// Touches no cache, so it may run under the BM25 cache's write lock.
Result<storage::cache::CachedBm25Segment> load_cached_bm25_segment(const std::filesystem::path& path);

}  // namespace nyvalo::engine::persist
