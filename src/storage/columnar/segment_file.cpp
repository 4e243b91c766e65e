/*
 * Opens a segment file from a path or an already held memory map and gives access to its footer
 * counts and its record batches. open_segment_file sets the read options and calls
 * open_segment_file_with, which runs open_unnamed with the path added to its error. open_unnamed
 * builds a parquet Arrow reader with page checksums verified and allocations from the segment
 * memory pool. SegmentFile::batches wraps each batch reader so every failure names the file. When
 * the bytes come from a map, that map is held by the file and by every batch reader made from it,
 * and a cut map turns later reads into errors.
 */
#include "storage/columnar/segment_file.h"

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <arrow/io/memory.h>
#include <fcntl.h>
#include <parquet/arrow/schema.h>
#include <parquet/exception.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <numeric>
#include <system_error>

#include "base/file_io.h"
#include "base/map_guard.h"
#include "base/os_error.h"
#include "storage/columnar/arrow_util.h"

namespace nyvalo::storage::columnar {
namespace {

// Recurses to the leaves of a nested field and appends their leaf column indexes in schema order.
// A leaf with a negative column_index adds nothing.
void collect_leaves(const parquet::arrow::SchemaField& field, std::vector<int>& out) {
  if (field.children.empty()) {
    if (field.column_index >= 0) out.push_back(field.column_index);
    return;
  }
  for (const auto& child : field.children) collect_leaves(child, out);
}

// The batches of one segment file, with the file's path put in front of every failure so that a
// damaged page says which file holds it. Owned by whoever asked SegmentFile::batches for them.
class PathNamingBatchReader final : public arrow::RecordBatchReader {
 public:
  PathNamingBatchReader(std::unique_ptr<arrow::RecordBatchReader> batches, std::string path,
                        std::optional<base::MappedFile> map)
      : batches_(std::move(batches)), path_(std::move(path)), map_(std::move(map)) {}

  std::shared_ptr<arrow::Schema> schema() const override { return batches_->schema(); }

  // Failures from Arrow statuses and from parquet exceptions both get the path prefixed, while
  // keeping their original kind.
  arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* batch) override {
    try {
      arrow::Status status = batches_->ReadNext(batch);
      // A read that succeeded is still reported as an I/O error when the held map says it was cut
      // short.
      if (status.ok() && map_ && map_->cut()) return arrow::Status::IOError(path_, ": ", base::kCutShortText);
      if (status.ok()) return status;
      return status.WithMessage(path_, ": ", status.message());
    } catch (const parquet::ParquetException& e) {
      throw parquet::ParquetException(path_ + ": " + e.what());
    }
  }

  arrow::Status Close() override { return batches_->Close(); }

 private:
  std::unique_ptr<arrow::RecordBatchReader> batches_;
  std::string path_;
  // The reader's own copy of the map keeps the mapped bytes held while batches are being read.
  std::optional<base::MappedFile> map_;
};

// The bytes of a held map as an Arrow buffer that keeps the map alive.
class MappedBuffer final : public arrow::Buffer {
 public:
  // The Buffer base is set up from the argument's data and size before the argument moves into
  // file_.
  explicit MappedBuffer(base::MappedFile file)
      : arrow::Buffer(file.data(), static_cast<int64_t>(file.size())), file_(std::move(file)) {}

 private:
  base::MappedFile file_;
};

}  // namespace

int64_t SegmentFile::row_count() const { return reader->parquet_reader()->metadata()->num_rows(); }

int SegmentFile::row_group_count() const { return reader->num_row_groups(); }

// Returns the first row index of each group plus the total at the end. Example: groups of 3 and 5
// rows give {0, 3, 8}.
std::vector<int64_t> SegmentFile::row_group_starts() const {
  const auto metadata = reader->parquet_reader()->metadata();
  std::vector<int64_t> starts(metadata->num_row_groups() + 1, 0);
  for (int g = 0; g < metadata->num_row_groups(); ++g) {
    // Footer counts are untrusted: a negative count holds no rows and the sum saturates.
    const int64_t rows = std::max<int64_t>(metadata->RowGroup(g)->num_rows(), 0);
    // The check compares before adding, so the running sum never overflows and stops at INT64_MAX.
    starts[g + 1] = rows > INT64_MAX - starts[g] ? INT64_MAX : starts[g] + rows;
  }
  return starts;
}

std::vector<int> SegmentFile::leaf_columns(const std::vector<int>& fields) const {
  std::vector<int> leaves;
  const auto& manifest = reader->manifest();
  for (int field : fields) {
    // Field indexes outside the manifest are skipped silently. Leaves come out in the order the
    // fields are given.
    if (field >= 0 && field < static_cast<int>(manifest.schema_fields.size())) {
      collect_leaves(manifest.schema_fields[field], leaves);
    }
  }
  return leaves;
}

// Errors from making the reader, whether a status or a parquet exception, carry the path as a
// prefix. The returned reader also shares this file's map.
Result<std::unique_ptr<arrow::RecordBatchReader>> SegmentFile::batches(const std::vector<int>& row_groups,
                                                                       const std::vector<int>& leaves) const {
  const std::string named = path.string();
  try {
    auto batches = reader->GetRecordBatchReader(row_groups, leaves);
    if (!batches.ok()) return Err(status_failure(batches.status()).prefixed(named + ": "));
    return std::make_unique<PathNamingBatchReader>(std::move(*batches), named, map);
  } catch (const parquet::ParquetException& e) {
    return Err(named + ": " + e.what());
  }
}

std::vector<int> SegmentFile::all_row_groups() const {
  std::vector<int> groups(row_group_count());
  std::iota(groups.begin(), groups.end(), 0);
  return groups;
}

std::vector<int> SegmentFile::all_leaves() const {
  std::vector<int> leaves(reader->parquet_reader()->metadata()->num_columns());
  std::iota(leaves.begin(), leaves.end(), 0);
  return leaves;
}

// A null batch with an ok status means the end and is returned as a success. Parquet exceptions
// thrown while reading become errors here.
Result<std::shared_ptr<arrow::RecordBatch>> read_next_batch(arrow::RecordBatchReader& batches) {
  std::shared_ptr<arrow::RecordBatch> batch;
  try {
    arrow::Status status = batches.ReadNext(&batch);
    if (!status.ok()) return Err(status_failure(status));
  } catch (const parquet::ParquetException& e) {
    return Err(e.what());
  }
  return batch;
}

namespace {

Result<std::shared_ptr<arrow::io::RandomAccessFile>> open_bytes(const SegmentSource& source) {
  // A held map is read from memory through a buffer that keeps the map alive, so the path is never
  // opened.
  if (source.map) return std::make_shared<arrow::io::BufferReader>(std::make_shared<MappedBuffer>(*source.map));
  const int fd = ::open(source.path.c_str(), O_RDONLY | O_CLOEXEC);
  // The failure text comes from errno.
  if (fd < 0) return Err(base::os_error_text(errno));
  // The file's read buffers (whole column chunks) come from the same pool as the decoded pages.
  auto file = arrow::io::ReadableFile::Open(fd, segment_memory_pool());
  if (!file.ok()) {
    ::close(fd);
    return Err(status_failure(file.status()));
  }
  return std::shared_ptr<arrow::io::RandomAccessFile>(std::move(*file));
}

Result<SegmentFile> open_unnamed(const SegmentSource& source, const parquet::ReaderProperties& reader_properties,
                                 const parquet::ArrowReaderProperties& properties) {
  NYVALO_ASSIGN_OR_RETURN(std::shared_ptr<arrow::io::RandomAccessFile> file, open_bytes(source));
  SegmentFile segment;
  segment.path = source.path;
  segment.map = source.map;
  parquet::ReaderProperties checked = reader_properties;
  // Page checksum verification is forced on whatever reader properties the caller passed.
  checked.set_page_checksum_verification(true);
  try {
    parquet::arrow::FileReaderBuilder builder;
    builder.memory_pool(segment_memory_pool());
    arrow::Status opened = builder.Open(file, checked);
    if (!opened.ok()) return Err(status_failure(opened));
    auto reader = builder.properties(properties)->Build();
    if (!reader.ok()) return Err(status_failure(reader.status()));
    segment.reader = std::move(*reader);
    arrow::Status schema = segment.reader->GetSchema(&segment.schema);
    if (!schema.ok()) return Err(status_failure(schema));
  } catch (const parquet::ParquetException& e) {
    return Err(e.what());
  }
  // The map is checked again after the footer and schema are read, because it may have been cut
  // during that read.
  if (source.map && source.map->cut()) return Err(base::kCutShortText);
  return segment;
}

}  // namespace

Result<SegmentFile> open_segment_file_with(const SegmentSource& source,
                                           const parquet::ReaderProperties& reader_properties,
                                           const parquet::ArrowReaderProperties& properties) {
  return base::naming_file(source.path, open_unnamed(source, reader_properties, properties));
}

Result<SegmentFile> open_segment_file(const SegmentSource& source, int64_t batch_rows, bool use_threads) {
  // use_threads and batch_rows set the Arrow reader properties; the memory pool is the segment
  // pool for both reader property sets.
  parquet::ArrowReaderProperties properties(use_threads);
  properties.set_batch_size(batch_rows);
  // Reads stay on the calling thread: pre-buffering hands them to the Arrow library's I/O pool,
  // whose threads start on first use, and a thread that cannot start (an address-space cap, say)
  // failed the read, and with it the reload of a table after a failed add. A local file gains
  // little from it.
  properties.set_pre_buffer(false);
  return open_segment_file_with(source, parquet::ReaderProperties(segment_memory_pool()), properties);
}

}  // namespace nyvalo::storage::columnar
