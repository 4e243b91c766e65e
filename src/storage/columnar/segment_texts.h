// The ids and texts of a segment file read whole, in file order: what the segment's BM25 file is
// built from (engine/index_build/segment_bm25_build.h).
#pragma once

#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace arrow {
class RecordBatch;
}  // namespace arrow

namespace nyvalo::storage::columnar::reader {

// Every row's id and text; the texts view into the batches read (held here), or into `repaired`
// for the few texts that are not valid UTF-8.
struct SegmentTexts {
  std::vector<uint64_t> ids;
  std::vector<std::string_view> texts;
  std::vector<std::shared_ptr<arrow::RecordBatch>> held;
  std::deque<std::string> repaired;
};

// Only the id and text columns are read; every row, whether or not its id is deleted elsewhere.
Result<SegmentTexts> read_segment_texts(const std::filesystem::path& path);

}  // namespace nyvalo::storage::columnar::reader
