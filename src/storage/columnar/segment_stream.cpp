/*
 * Opens segment files for reads that hold little memory, and makes a batch iterator over one.
 * open_segment_file_streaming buffers pages 1 MiB at a time, turns off threads and row-group
 * pre-buffering, and hands these settings to open_segment_file_with.
 * iter_segment_batches_streaming opens a file that way and sets the caller's batch size. It then
 * moves the open file into the iterator after the batch reader has been made from it.
 */
#include "storage/columnar/segment_stream.h"

#include <arrow/api.h>
#include <parquet/properties.h>

#include <algorithm>

#include "storage/columnar/arrow_util.h"

namespace nyvalo::storage::columnar {

namespace {

// Bytes of a column chunk read at a time.
constexpr int64_t kStreamBufferBytes = 1 << 20;

}  // namespace

Result<SegmentFile> open_segment_file_streaming(const std::filesystem::path& path, int64_t batch_rows) {
  parquet::ReaderProperties reader_properties(segment_memory_pool());
  reader_properties.enable_buffered_stream();
  reader_properties.set_buffer_size(kStreamBufferBytes);
  parquet::ArrowReaderProperties properties(/*use_threads=*/false);
  properties.set_batch_size(batch_rows);
  properties.set_pre_buffer(false);
  return open_segment_file_with(path, reader_properties, properties);
}

namespace reader {

Result<SegmentBatchIterator> iter_segment_batches_streaming(const std::filesystem::path& path, uint64_t batch_size) {
  NYVALO_ASSIGN_OR_RETURN(SegmentFile file, open_segment_file_streaming(path, kDefaultReadBatchRows));
  SegmentBatchIterator iterator;
  const int64_t rows = file.row_count();
  if (rows > 0) {
    // The batch size is kept within [1, rows]: 0 becomes 1, and 5000 over a 300-row file becomes
    // 300.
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
