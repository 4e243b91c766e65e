// Batches of a segment file read with bounded memory, for passes that keep many files open at once
// (compaction merges): pages stream through a small buffer and nothing is read ahead, so an open
// file holds about one batch of decoded rows whatever the size of its row groups.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/result.h"
#include "storage/columnar/scan.h"
#include "storage/columnar/segment_file.h"

namespace nyvalo::storage::columnar {

// As open_segment_file, with a buffered page stream and no pre-buffering of row groups.
Result<SegmentFile> open_segment_file_streaming(const std::filesystem::path& path, int64_t batch_rows);

namespace reader {

// As iter_segment_batches, over a file opened by open_segment_file_streaming.
Result<SegmentBatchIterator> iter_segment_batches_streaming(const std::filesystem::path& path, uint64_t batch_size);

}  // namespace reader

}  // namespace nyvalo::storage::columnar
