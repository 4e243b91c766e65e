// The segment reader: segment files back into documents (all rows, or the rows of wanted ids),
// and the row count, id range and layout of a file without decoding documents.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/result.h"
#include "index/table_columns.h"
#include "storage/columnar/schema.h"
#include "storage/columnar/segment_file.h"

namespace nyvalo::storage::columnar::reader {

// Smallest and largest id of a segment.
using IdBounds = std::pair<uint64_t, uint64_t>;

// The parts of a row a selective read decodes; the id always is. The columns of a part left out
// are never read and the part stays empty in the returned documents. Owned by the caller.
struct RowProjection {
  bool text = true;
  bool embedding = true;
  bool metadata = true;  // metadata_json and the typed columns
  // With metadata, the keys the caller looks up, when it needs only some: typed columns of other
  // names are then not read (metadata_json is read whole, so other keys may still appear).
  // Empty: every typed column is read.
  std::vector<std::string> metadata_keys;
};

// True when the file's recorded Arrow schema is the legacy layout; reads only the footer.
Result<bool> segment_uses_legacy_layout(const std::filesystem::path& path);

// Every row of the file in file order, typed columns decoded by the file's own schema.
Result<std::vector<ColumnarDoc>> read_segment(const std::filesystem::path& path);
// The same with only the projection's parts decoded (the columns of the others are not read).
Result<std::vector<ColumnarDoc>> read_segment(const std::filesystem::path& path, const RowProjection& projection);

// A segment's rows read with their metadata as columns: one run per decoded batch, in row order,
// the rows' maps left empty. A run that overflowed (more fields than it takes) leaves the read to
// read_segment.
struct SegmentRows {
  std::vector<ColumnarDoc> rows;
  std::vector<index::ColumnRun> metadata;
  bool overflow = false;
};

// Every row of the file as read_segment(path, projection) reads it, the metadata as columns.
Result<SegmentRows> read_segment_columns(const std::filesystem::path& path, const RowProjection& projection);

// True when the file has a vector column (its rows carry their vectors); reads only the footer.
Result<bool> segment_has_vector_column(const std::filesystem::path& path);

// Total row count recorded in the footer.
Result<uint64_t> parquet_row_count(const std::filesystem::path& path);

// What the footer alone says of a file: its row count and, when every row group's id statistics
// record them (and they read as ids below 2^63), the smallest and largest id.
struct FooterShape {
  uint64_t rows = 0;
  std::optional<IdBounds> ids;
};
Result<FooterShape> read_segment_footer_shape(const std::filesystem::path& path);

// Smallest and largest id of the file; "segment has no ids" for a file without rows.
Result<IdBounds> read_segment_id_bounds(const std::filesystem::path& path);

// The rows whose id is wanted, in file order; every row of a wanted id is returned, also when the
// file repeats an id. `bounds`, when known, lets a segment of consecutive ids be read by position.
// Row groups whose id statistics exclude every wanted id are skipped, and only the id column is
// decoded before the wanted rows are known; then only the columns of the projection's parts.
Result<std::vector<ColumnarDoc>> read_segment_matching_ids(const SegmentSource& path,
                                                           const std::unordered_set<uint64_t>& wanted,
                                                           std::optional<IdBounds> bounds,
                                                           const RowProjection& projection = {});

}  // namespace nyvalo::storage::columnar::reader
