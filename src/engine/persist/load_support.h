// The helpers every step of a table load shares (persist/load.cpp and its load_*.cpp steps): the
// "nyvalo: " line, errors naming their file, how a load treats its own writes (LoadWrites), derived
// index files that count as absent when they do not load, the merge of per-segment BM25 snapshots
// and the pool the load's parallel steps run on. It includes none of the other load_*.h files.
#pragma once

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file_io.h"
#include "base/result.h"
#include "base/text_format.h"
#include "engine/index_build/build_settings.h"
#include "engine/index_build/paths.h"
#include "index/dense/vector_codec.h"
#include "index/sparse/bm25.h"
#include "storage/cache.h"
#include "storage/columnar/schema.h"
#include "storage/manifest.h"

namespace nyvalo::engine::persist {

using storage::SegmentMeta;
using storage::TableManifestFile;
using storage::columnar::ColumnarDoc;
using storage::cache::StorageCaches;
namespace dense = index::dense;
namespace sparse = index::sparse;

// Writes "nyvalo: {line}" on standard error.
void warn(const std::string& line);

// "{path}: {reason}": every load error names the file it is about.
std::string about(const Path& path, std::string_view reason);

template <class T>
Result<T> named(const Path& path, Result<T> result) {
  return base::naming_file(path, std::move(result));
}

// How one table load treats its own writes (replayed manifests, checkpoints, rebuilt files).
// Required: a failed write fails the load. Best effort (an open): a failed write is reported and
// the load goes on from what it read, so a read-only or full folder still opens; `unwritten`
// then records that a log replay is not on disk yet.
struct LoadWrites {
  std::string_view table;
  bool best_effort = false;
  bool unwritten = false;

  // A failed write of `path`: the error (required), or a "nyvalo: " line (best effort).
  Status attempt(Status written, const Path& path, bool replay) {
    if (written) return {};
    if (!best_effort) return Err(base::Failure(about(path, written.error().message), written.error().kind));
    warn(base::format_text("table {}: cannot write {} ({}); opened from what was read", table, path.string(),
                           written.error()));
    if (replay) unwritten = true;
    return {};
  }
};

// A deleted-id file that could not be pruned only costs counts until the next open: reported.
void warn_unpruned(std::string_view table, const Result<uint64_t>& pruned);

// A derived index file that is present but does not load counts as absent, with a line on
// standard error: it is rebuilt from the rows instead of failing the open.
template <class T>
std::optional<T> derived_or_absent(MaybeResult<T> loaded, const Path& path) {
  if (!loaded) {
    warn(base::format_text("index file {} does not load ({}); treated as absent", path.string(), loaded.error()));
    return std::nullopt;
  }
  return std::move(*loaded);
}

template <class T, class Load>
std::optional<T> load_derived(const Path& path, Load&& load) {
  if (!is_present(path)) return std::nullopt;
  Result<T> loaded = load(path);
  if (!loaded) return derived_or_absent<T>(std::unexpected(loaded.error()), path);
  return std::move(*loaded);
}

// Merges per-segment snapshots in list order; NYVALO_BM25_INTERNER picks the procedure ("1" or
// "true" in any case: interned; another value: tree; unset: interned from 8 snapshots on).
std::optional<sparse::Bm25Snapshot> merge_segment_snapshots(std::vector<sparse::Bm25Snapshot> snapshots);

// Runs body(i) for i in [0, n) on a pool of ingest_thread_count() threads built for the call.
template <class Body>
void run_on_ingest_pool(size_t n, Body&& body) {
  tbb::task_arena arena(static_cast<int>(ingest_thread_count()));
  arena.execute([&] {
    tbb::parallel_for(size_t{0}, n, [&](size_t i) { body(i); }, tbb::simple_partitioner());
  });
}

}  // namespace nyvalo::engine::persist
