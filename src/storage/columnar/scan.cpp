/*
 * Streams the record batches of one segment file in three ways: raw batches through an iterator,
 * (id, text) pairs from a batch, and (id, metadata) rows handed to a callback. open_segment_file
 * opens the file and SegmentFile::batches makes the batch reader. read_next_batch pulls batches
 * until it returns null, which marks the end. The iterator owns the opened file so the reader
 * behind its batches outlives them.
 */
#include "storage/columnar/scan.h"

#include <arrow/api.h>

#include <algorithm>

#include "storage/columnar/arrow_util.h"
#include "storage/columnar/batch_decoder.h"

namespace nyvalo::storage::columnar::reader {

std::optional<Result<std::shared_ptr<arrow::RecordBatch>>> SegmentBatchIterator::next() {
  // Once an error or the end has been seen, `done` keeps the reader from being asked again. A file
  // without rows has no reader and ends at once.
  if (done || !batches) return std::nullopt;
  Result<std::shared_ptr<arrow::RecordBatch>> read = read_next_batch(*batches);
  if (!read) {
    done = true;
    return read;
  }
  std::shared_ptr<arrow::RecordBatch> batch = std::move(*read);
  // A null batch with no error is the reader's end of stream.
  if (!batch) {
    done = true;
    return std::nullopt;
  }
  return Result<std::shared_ptr<arrow::RecordBatch>>(std::move(batch));
}

Result<SegmentBatchIterator> iter_segment_batches(const std::filesystem::path& path, uint64_t batch_size) {
  Result<SegmentFile> file = open_segment_file(path);
  if (!file) return std::unexpected(std::move(file.error()));
  SegmentBatchIterator iterator;
  const int64_t rows = file->row_count();
  // When the footer says the file has no rows, `batches` stays null and the iterator yields
  // nothing.
  if (rows > 0) {
    // Never more rows per batch than the file holds; a request of 0 reads one row at a time.
    const uint64_t size = std::clamp<uint64_t>(batch_size, 1, static_cast<uint64_t>(rows));
    // The batch size is set before the batch reader is made, so the reader is created with it.
    file->reader->set_batch_size(static_cast<int64_t>(size));
    auto batches = file->batches(file->all_row_groups(), file->all_leaves());
    if (!batches) return std::unexpected(std::move(batches.error()));
    iterator.batches = std::move(*batches);
  }
  // The file moves into the iterator only after the reader has been taken from it. Both then live
  // and die together.
  iterator.file = std::move(*file);
  return iterator;
}

Result<std::vector<std::pair<uint64_t, std::string>>> batch_to_text_rows(const arrow::RecordBatch& batch) {
  Result<const arrow::UInt64Array*> ids = metadata_codec::id_column(batch);
  if (!ids) return std::unexpected(std::move(ids.error()));
  Result<const arrow::StringArray*> texts = metadata_codec::text_column(batch);
  if (!texts) return std::unexpected(std::move(texts.error()));
  // Rows are sized up front and filled by index, so row r of the result is row r of the batch.
  std::vector<std::pair<uint64_t, std::string>> rows(static_cast<size_t>(batch.num_rows()));
  for (int64_t r = 0; r < batch.num_rows(); ++r) {
    rows[r].first = (*ids)->Value(r);
    metadata_codec::assign_text(rows[r].second, (*texts)->GetView(r));
  }
  return rows;
}

Status scan_id_metadata_batches(const SegmentSource& path, std::span<const ColumnTypeEntry> column_types,
                                const std::function<Status(IdMetadataRows&)>& on_batch) {
  Result<SegmentFile> file = open_segment_file(path);
  if (!file) return std::unexpected(std::move(file.error()));
  // The plan depends on both the file's schema and the declared types, so each file gets its own
  // plan.
  const metadata_codec::DecodePlan plan = metadata_codec::make_decode_plan(file->schema, column_types);
  const std::vector<int> fields = metadata_codec::id_metadata_fields(*file->schema, plan);
  // Only the leaves of the id and metadata fields are read, which keeps the text and vector
  // columns off disk.
  auto batches = file->batches(file->all_row_groups(), file->leaf_columns(fields));
  if (!batches) return std::unexpected(std::move(batches.error()));
  IdMetadataRows rows;
  while (true) {
    Result<std::shared_ptr<arrow::RecordBatch>> read = read_next_batch(**batches);
    if (!read) return std::unexpected(std::move(read.error()));
    std::shared_ptr<arrow::RecordBatch> batch = std::move(*read);
    // The end of the batches ends the scan with success.
    if (!batch) return {};
    // One buffer is reused across batches and cleared each time, so the callback sees only the
    // current batch's rows. It may move values out of them.
    rows.clear();
    if (Status s = metadata_codec::append_id_metadata(*batch, plan, rows); !s) return s;
    if (Status s = on_batch(rows); !s) return s;
  }
}

}  // namespace nyvalo::storage::columnar::reader
