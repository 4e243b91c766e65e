// The DiskANN index kind: the proximity graph rebuilt from a table's raw vector snapshot.
#pragma once

#include <cstddef>
#include <optional>

#include "index/dense/hnsw_index.h"
#include "index/dense/vector_codec.h"

namespace nyvalo::index::dense {

// Fewest nodes a DiskANN graph must have.
inline constexpr size_t kDiskannMinNodes = 32;

namespace diskann_codec {

// The graph over the snapshot's rows in snapshot order; none when dim is 0, `data` ends
// inside a row, the build refuses, or the graph has fewer than 32 nodes.
std::optional<HnswIndex> build_index_from_snapshot(const VectorSnapshot& snapshot);

}  // namespace diskann_codec

}  // namespace nyvalo::index::dense
