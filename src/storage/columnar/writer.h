// The segment writer: documents of one flush become one Parquet file in the table's layout.
#pragma once

#include <arrow/io/type_fwd.h>
#include <arrow/type_fwd.h>
#include <parquet/properties.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/compression.h"
#include "base/result.h"
#include "storage/columnar/schema.h"
#include "storage/columnar/typed_schema.h"

namespace nyvalo::storage::columnar::writer {

// Rows per row group of a written segment file: each row group records the minimum, maximum and
// null count of its columns, so a reader can pass over row groups that cannot hold a wanted value.
inline constexpr int64_t kSegmentRowGroupRows = 65536;

// The row-group size the writers use from now on (kSegmentRowGroupRows unless set). Setting 0 or
// less restores the default; tests lower it to get several row groups from a few rows.
int64_t segment_row_group_rows();
void set_segment_row_group_rows(int64_t rows);

// Writes the documents, in order, to a new Parquet file at `path` (missing directories are
// created, an existing file is replaced in place) with the schema of `column_types`, in row groups
// of segment_row_group_rows(); every column is ZSTD level 1 compressed when `zstd` is set, else
// uncompressed. The Arrow schema is stored in the file. Rows beyond what one batch's 32-bit
// offsets hold go to further batches of the file.
Status write_segment(const std::filesystem::path& path, std::span<const ColumnarDoc> documents, bool zstd,
                     std::span<const ColumnTypeEntry> column_types);

// The table's flush: as write_segment, compressed when the table's compression setting is given
// and enabled (its block size does not affect the file), but never over an existing file ("segment
// file {} already exists").
Status write_segment_with_compression(const std::filesystem::path& path, std::span<const ColumnarDoc> documents,
                                      const std::optional<core::CompressionConfig>& compression,
                                      std::span<const ColumnTypeEntry> column_types);

// Whether creating a segment file may replace a file of that name.
enum class Existing { kTruncate, kRefuse };

// Creates (or, with kTruncate, truncates) the file at `path`, whose folder must exist, as an
// output stream for a segment. Failures: the operating system's text, or Arrow's; with kRefuse an
// existing file fails with "segment file {} already exists".
Result<std::shared_ptr<arrow::io::FileOutputStream>> create_segment_file(const std::filesystem::path& path,
                                                                         Existing existing = Existing::kTruncate);

// The Parquet settings of every segment file of `schema`: a CRC on every page, statistics
// (minimum, maximum, null count) on every column chunk, and each column ZSTD level 1 compressed
// when `zstd` is set, else uncompressed. The document text and the vector columns are written
// without a dictionary: their values are nearly all distinct, so a dictionary would only be tried
// and dropped (text) or hold every value once more beside its indices (vectors).
parquet::WriterProperties::Builder segment_writer_properties(bool zstd, const arrow::Schema& schema);

// Parquet column paths of the schema's lists of floats ("<name>.list.<item>"), the vector columns.
std::vector<std::string> float_list_column_paths(const arrow::Schema& schema);

// The Arrow settings of every segment file: the Arrow schema goes into the file, and list columns
// keep their child field name ("item") in the Parquet schema too, so every reader sees the
// layout's exact list type.
std::shared_ptr<parquet::ArrowWriterProperties> segment_arrow_writer_properties();

}  // namespace nyvalo::storage::columnar::writer
