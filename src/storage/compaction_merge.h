// The streaming merge of a compaction: member segment files read batch by batch and written as
// one new segment file in ascending id order, deleted ids dropped, every batch cast to the table's
// canonical schema. Members open lazily in order of their smallest id and close when done; more
// overlapping members than the fan-in are merged in rounds through temporary files beside the
// output. Input that breaks the order (ids that do not ascend) is written member after member.
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/result.h"
#include "core/compression.h"
#include "storage/columnar/scan.h"
#include "storage/id_set.h"

namespace nyvalo::storage::compaction {

// Smallest and largest id of a member, as far as known before it is read.
using IdBounds = std::pair<uint64_t, uint64_t>;

// Smallest and largest id of a batch's UInt64 "id" column; none without rows or such a column.
std::optional<uint64_t> batch_min_id(const arrow::RecordBatch& batch);
std::optional<uint64_t> batch_max_id(const arrow::RecordBatch& batch);

// The batch without its rows whose id is deleted; none when no row is dropped (or there is no
// UInt64 "id" column). The dropped ids are appended to `dropped` when given. A failure of the
// filter kernel is an error, never a batch with deleted rows.
Result<std::optional<std::shared_ptr<arrow::RecordBatch>>> filter_batch_by_deleted(
    const std::shared_ptr<arrow::RecordBatch>& batch, const IdSet& deleted, std::vector<uint64_t>* dropped = nullptr);

// The batch in the canonical schema: columns taken by name, unchanged when their type matches,
// else cast (values Arrow cannot cast become null, one by one); a missing typed column reads as
// all null; a missing id or text column is "merge: source batch missing column '{}'".
Result<std::shared_ptr<arrow::RecordBatch>> cast_batch_to_canonical(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                                   const std::shared_ptr<arrow::Schema>& schema);

// One member segment open for merging: the rest of its current batch and its remaining batches.
// Owns the open file; dropping it closes the file.
struct MergeSource {
  std::filesystem::path path;
  std::shared_ptr<arrow::RecordBatch> batch;  // the part not yet merged; null once exhausted
  std::optional<columnar::reader::SegmentBatchIterator> batches;
  const uint64_t* ids = nullptr;  // id values of `batch`
  uint64_t head_id = UINT64_MAX;  // smallest id of `batch`
  bool ascending = true;          // false once a batch's ids were seen out of order
  std::optional<uint64_t> last_loaded;  // largest id of the last batch read, to check the next

  // Opens the file and reads its first non-empty batch.
  static Result<MergeSource> open(std::filesystem::path path, uint64_t batch_size);
  // Reads the next non-empty batch, or marks the source exhausted.
  Status advance();
  // Keeps the rows from `row` on as the current batch (a slice, no copy).
  void keep_from(int64_t row);
};

// What a merge wrote.
struct MergeResult {
  uint64_t min_id = 0;  // 0 when no row was written
  uint64_t max_id = 0;
  uint64_t rows = 0;
  std::vector<uint64_t> dropped_ids;  // ids the deleted-id filter removed, ascending, once each
};

// Tuning of one merge: the most members open at once and, per member, what is known of its ids
// before opening it (used when the file's footer has no id statistics).
struct MergeLimits {
  size_t fan_in = 16;
  std::span<const std::optional<IdBounds>> hints;
};

// Merges the members into `output` (created or truncated; parent folders created); ZSTD level 1
// when the compression setting is present and enabled. Fails with "merge_segments_streaming: no
// source segments" without members.
Result<MergeResult> merge_segments_streaming(std::span<const std::filesystem::path> paths,
                                             const std::filesystem::path& output,
                                             const std::shared_ptr<arrow::Schema>& schema, const IdSet& deleted,
                                             uint64_t batch_size,
                                             const std::optional<core::CompressionConfig>& compression,
                                             const MergeLimits& limits = {});

}  // namespace nyvalo::storage::compaction
