// Blob files of the raw ("NVM1") and 8-bit ("NQM1") vector snapshots.
#pragma once

#include <filesystem>
#include <span>

#include "base/result.h"
#include "index/dense/quant_codec.h"
#include "index/dense/vector_codec.h"
#include "index/index_blob.h"

namespace nyvalo::index::dense {

namespace vector_codec {

// Writes an "NVM1" blob through the temporary-file-and-rename routine.
Status write_snapshot_file(const std::filesystem::path& path, const VectorSnapshot& snapshot);

// Reads an "NVM1" blob; refuses a snapshot whose data does not hold its rows.
Result<VectorSnapshot> decode_snapshot(std::span<const uint8_t> bytes);

// The rows of an "NVM1" blob read in place: views into `bytes`, which must outlive them.
struct SnapshotView {
  uint32_t dim = 0;
  std::span<const uint64_t> ids;
  const float* data = nullptr;  // ids.size() rows of dim values
};

// Checks the blob as decode_snapshot does, without copying its lists; refuses a blob whose lists
// are not aligned to their elements in memory.
Result<SnapshotView> view_snapshot(std::span<const uint8_t> bytes);

// Reads an "NVM1" blob file straight into the snapshot's lists; same result as decode_snapshot
// of its bytes, without holding the file image.
Result<VectorSnapshot> read_snapshot_file(const std::filesystem::path& path);

}  // namespace vector_codec

namespace quant_codec {

// Writes an "NQM1" blob through the temporary-file-and-rename routine.
Status write_snapshot_file(const std::filesystem::path& path, const QuantVectorSnapshot& snapshot);

// Reads an "NQM1" blob; refuses a snapshot whose lists do not hold its rows.
Result<QuantVectorSnapshot> decode_snapshot(std::span<const uint8_t> bytes);

// Reads an "NQM1" blob file straight into the snapshot's lists.
Result<QuantVectorSnapshot> read_snapshot_file(const std::filesystem::path& path);

}  // namespace quant_codec

}  // namespace nyvalo::index::dense

namespace nyvalo::index::index_blob {

template <>
struct Archive<dense::VectorSnapshot> {
  static const RecordLayout& layout();
  static size_t size_hint(const dense::VectorSnapshot& snapshot);
  static void write(ArchiveWriter& writer, const dense::VectorSnapshot& snapshot);
  static Result<dense::VectorSnapshot> read(const ArchiveView& view);
};

template <>
struct Archive<dense::QuantVectorSnapshot> {
  static const RecordLayout& layout();
  static size_t size_hint(const dense::QuantVectorSnapshot& snapshot);
  static void write(ArchiveWriter& writer, const dense::QuantVectorSnapshot& snapshot);
  static Result<dense::QuantVectorSnapshot> read(const ArchiveView& view);
};

}  // namespace nyvalo::index::index_blob
