// An open segment file: the Parquet reader over it, its Arrow schema and the row and column
// geometry that selective reads need (row-group starts, leaf columns of each field).
#pragma once

#include <arrow/type_fwd.h>
#include <parquet/arrow/reader.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "base/mapped_file.h"
#include "base/result.h"

namespace nyvalo::storage::columnar {

// Default number of rows per record batch of every segment read.
inline constexpr int64_t kDefaultReadBatchRows = 1024;

// Where a segment's bytes are read: the file at `path`, or, when the caller holds one, a map of it
// taken earlier (read in place of whatever the path names now). The path is named in every
// failure either way. Built from a path where a caller holds no map.
struct SegmentSource {
  std::filesystem::path path;
  std::optional<base::MappedFile> map;

  SegmentSource(const std::filesystem::path& file) : path(file) {}  // NOLINT: a path reads the file
  SegmentSource(const std::filesystem::path& file, base::MappedFile held) : path(file), map(std::move(held)) {}
};

// One open segment file. Owns the reader and, through it, the file handle; closed when dropped.
struct SegmentFile {
  std::unique_ptr<parquet::arrow::FileReader> reader;
  std::shared_ptr<arrow::Schema> schema;  // the Arrow schema recorded in the file
  std::filesystem::path path;             // where it was opened; named in every failed page read
  std::optional<base::MappedFile> map;    // the map read, when the source was one

  int64_t row_count() const;
  int row_group_count() const;
  // First row of every row group, plus the total row count at the end; ascending, never negative.
  std::vector<int64_t> row_group_starts() const;
  // Parquet leaf columns of the given Arrow fields, in field order.
  std::vector<int> leaf_columns(const std::vector<int>& fields) const;
  // Record batches of the given row groups (in order) and leaf columns. A failure, of this call
  // or of a later read of the batches (a page whose CRC does not match, a short read), begins with
  // the file's path.
  Result<std::unique_ptr<arrow::RecordBatchReader>> batches(const std::vector<int>& row_groups,
                                                            const std::vector<int>& leaves) const;
  std::vector<int> all_row_groups() const;
  std::vector<int> all_leaves() const;
};

// The next batch of a reader: the batch, nullptr after the last one, or Arrow's error text.
Result<std::shared_ptr<arrow::RecordBatch>> read_next_batch(arrow::RecordBatchReader& batches);

// Opens a segment file and reads its footer and Arrow schema; no row data is read. Pages that carry
// a CRC are checked against it when they are read; files written without CRCs read as before.
// Failures begin with the path: the operating system's text when the file cannot be opened,
// Parquet's text for a bad footer. A map cut short while read (base::MappedFile::cut) fails the
// read that met it.
Result<SegmentFile> open_segment_file(const SegmentSource& source, int64_t batch_rows = kDefaultReadBatchRows,
                                      bool use_threads = false);

// The same with the caller's Parquet settings (page buffering, batch size, threads, read-ahead);
// both openers of a segment come down to this one, which always turns on the page CRC check.
Result<SegmentFile> open_segment_file_with(const SegmentSource& source,
                                           const parquet::ReaderProperties& reader_properties,
                                           const parquet::ArrowReaderProperties& properties);

}  // namespace nyvalo::storage::columnar
