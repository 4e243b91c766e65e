// Blob files of the raw ("NVM1") and 8-bit ("NQM1") vector snapshots.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "base/result.h"
#include "index/dense/quant_codec.h"
#include "index/dense/vector_codec.h"
#include "index/index_blob.h"

namespace nyvalo::index::dense {

namespace vector_codec {

// Layouts of an "NVM1" blob. Version 1 is the archive alone. Version 2 (every segment's vector
// file) follows the archive with 8 bytes: the checksum of its rows keyed by the file's owner (see
// rows_checksum), so that a changed byte, or another table's or segment's file put in its place,
// is found before its rows are trusted. Readers take both.
inline constexpr uint8_t kVersionPlain = 1;
inline constexpr uint8_t kVersionChecked = 2;

// Writes a version-1 "NVM1" blob through the temporary-file-and-rename routine.
Status write_snapshot_file(const std::filesystem::path& path, const VectorSnapshot& snapshot);

// Writes a version-2 "NVM1" blob whose checksum is keyed by `owner` (same routine).
Status write_checked_snapshot_file(const std::filesystem::path& path, const VectorSnapshot& snapshot,
                                   std::string_view owner);

// The checksum a version-2 blob stores: the owner's name, the length of the vectors, and every
// byte of the id and value lists, so a file written for another owner does not verify.
uint64_t rows_checksum(std::string_view owner, uint32_t dim, std::span<const uint64_t> ids,
                       std::span<const float> data);
// The same from base::checksum64 of the id list's bytes and of the value list's bytes (for a
// reader that sums the values as it reads them).
uint64_t rows_checksum_of_sums(std::string_view owner, uint32_t dim, uint64_t ids_sum, uint64_t data_sum);

// Reads an "NVM1" blob of either version; refuses a snapshot whose data does not hold its rows.
// The checksum of a version-2 blob is not checked here (it needs the owner).
Result<VectorSnapshot> decode_snapshot(std::span<const uint8_t> bytes);

// As above, and refuses a version-2 blob whose checksum does not verify for `owner`.
Result<VectorSnapshot> decode_snapshot(std::span<const uint8_t> bytes, std::string_view owner);

// The rows of an "NVM1" blob read in place: views into `bytes`, which must outlive them.
struct SnapshotView {
  uint8_t version = kVersionPlain;
  uint32_t dim = 0;
  std::span<const uint64_t> ids;
  const float* data = nullptr;  // ids.size() rows of dim values
  uint64_t data_count = 0;      // values in the file's value list (at least ids.size() * dim)
  std::optional<uint64_t> checksum;  // stored by a version-2 blob
};

// Checks the blob as decode_snapshot does, without copying its lists; refuses a blob whose lists
// are not aligned to their elements in memory.
Result<SnapshotView> view_snapshot(std::span<const uint8_t> bytes);

// Whether the view is of a version-2 blob whose checksum verifies for `owner` (one pass over the
// file's lists).
bool checksum_verifies(const SnapshotView& view, std::string_view owner);

// Reads an "NVM1" blob file into the snapshot's lists; same result as decode_snapshot of its
// bytes. Version 1 is read straight from the file without holding its image.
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
