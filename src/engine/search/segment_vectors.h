// The one loader of a segment vector file for the search room (the dense file step and the check
// of a query vector's length): mapped through the engine's caches when given, its codec decided by
// storage::segment_vector_codec from the file's name. Raw rows are read in place in the map;
// 8-bit rows are decoded.
#pragma once

#include <cstddef>
#include <optional>

#include "base/mapped_file.h"
#include "base/result.h"
#include "engine/index_build/paths.h"
#include "index/dense/snapshot_blob.h"
#include "storage/cache.h"

namespace nyvalo::engine {

// A segment vector file as a search reads it: the map, and the rows of its codec when they read
// (`raw` views into `map`, which it keeps alive; `quant` is a decoded copy).
struct SegmentVectorRows {
  base::MappedFile map;
  std::optional<index::dense::vector_codec::SnapshotView> raw;
  std::optional<index::dense::QuantVectorSnapshot> quant;

  // The length of the vectors; none when the file's rows do not read.
  std::optional<size_t> dim() const;
};

// The file mapped (through `caches` when given) and its rows read by its codec; the error is that
// of the map. Rows that do not read leave `raw` and `quant` empty.
Result<SegmentVectorRows> read_segment_vector_rows(const persist::Path& path, storage::cache::StorageCaches* caches);

}  // namespace nyvalo::engine
