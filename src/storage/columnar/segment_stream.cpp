#include "storage/columnar/segment_stream.h"

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <fcntl.h>
#include <parquet/exception.h>
#include <parquet/properties.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/os_error.h"
#include "storage/columnar/arrow_util.h"

namespace nyvalo::storage::columnar {

namespace {

// Bytes of a column chunk read at a time.
constexpr int64_t kStreamBufferBytes = 1 << 20;

}  // namespace

Result<SegmentFile> open_segment_file_streaming(const std::filesystem::path& path, int64_t batch_rows) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(base::os_error_text(errno));
  auto file = arrow::io::ReadableFile::Open(fd);
  if (!file.ok()) {
    ::close(fd);
    return Err(status_text(file.status()));
  }
  parquet::ReaderProperties reader_properties = parquet::default_reader_properties();
  reader_properties.enable_buffered_stream();
  reader_properties.set_buffer_size(kStreamBufferBytes);
  parquet::ArrowReaderProperties properties(/*use_threads=*/false);
  properties.set_batch_size(batch_rows);
  properties.set_pre_buffer(false);
  SegmentFile segment;
  try {
    parquet::arrow::FileReaderBuilder builder;
    arrow::Status opened = builder.Open(*file, reader_properties);
    if (!opened.ok()) return Err(status_text(opened));
    auto reader = builder.properties(properties)->Build();
    if (!reader.ok()) return Err(status_text(reader.status()));
    segment.reader = std::move(*reader);
    arrow::Status schema = segment.reader->GetSchema(&segment.schema);
    if (!schema.ok()) return Err(status_text(schema));
  } catch (const parquet::ParquetException& e) {
    return Err(e.what());
  }
  return segment;
}

namespace reader {

Result<SegmentBatchIterator> iter_segment_batches_streaming(const std::filesystem::path& path, uint64_t batch_size) {
  NYVALO_ASSIGN_OR_RETURN(SegmentFile file, open_segment_file_streaming(path, kDefaultReadBatchRows));
  SegmentBatchIterator iterator;
  const int64_t rows = file.row_count();
  if (rows > 0) {
    const uint64_t size = std::clamp<uint64_t>(batch_size, 1, static_cast<uint64_t>(rows));
    file.reader->set_batch_size(static_cast<int64_t>(size));
    auto batches = file.batches(file.all_row_groups(), file.all_leaves());
    if (!batches) return std::unexpected(std::move(batches.error()));
    iterator.batches = std::move(*batches);
  }
  iterator.file = std::move(file);
  return iterator;
}

}  // namespace reader

}  // namespace nyvalo::storage::columnar
