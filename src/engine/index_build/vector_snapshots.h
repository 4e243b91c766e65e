// Vector snapshots of a segment's rows, for the segment's raw, 8-bit and TurboQuant vector files.
// Rows without a vector (absent or empty) are skipped; pairs keep the row order. A snapshot the
// codec refuses is simply absent: no file is written for it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "base/result.h"
#include "engine/index_build/build_settings.h"
#include "index/dense/quant_codec.h"
#include "index/dense/turboquant_codec.h"
#include "index/dense/vector_codec.h"
#include "storage/columnar/schema.h"

namespace nyvalo::engine::persist {

using storage::columnar::ColumnarDoc;

// None when no row has a vector or the vectors' lengths differ.
std::optional<index::dense::VectorSnapshot> snapshot_for_columnar_vectors(std::span<const ColumnarDoc> docs);
std::optional<index::dense::QuantVectorSnapshot> snapshot_for_columnar_quant(std::span<const ColumnarDoc> docs);
std::optional<index::dense::TurboQuantSnapshot> snapshot_for_columnar_turboquant(std::span<const ColumnarDoc> docs,
                                                                                 TurboQuantMode mode, uint8_t bits);

// The TurboQuant snapshot of a raw one (as snapshot_for_columnar_turboquant of its rows).
std::optional<index::dense::TurboQuantSnapshot> turboquant_for_vectors(const index::dense::VectorSnapshot& vectors,
                                                                       TurboQuantMode mode, uint8_t bits);

// The 8-bit snapshot of a raw one (the same codes as snapshot_for_columnar_quant of its rows).
std::optional<index::dense::QuantVectorSnapshot> quant_for_vectors(const index::dense::VectorSnapshot& vectors);

// The raw-vector snapshot of a segment file, from its id and vector columns only, copied once
// from the pages read (no per-row document); the same as snapshot_for_columnar_vectors of the
// file's rows: none when no row has a vector or two lengths differ. Fails as a read of the file.
Result<std::optional<index::dense::VectorSnapshot>> segment_file_vectors(const std::filesystem::path& path);

// Seeds derived from the ids in order: h = h * 40503 + id (wrapping); rotation seed h | 1, sign
// seed rotl(h, 17) | 1.
struct TurboQuantSeeds {
  uint64_t rotation = 0;
  uint64_t sign = 0;
};
TurboQuantSeeds turboquant_seeds(std::span<const index::dense::VectorPair> pairs);

}  // namespace nyvalo::engine::persist
