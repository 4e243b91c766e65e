// What a segment file's footer records of each row group: its row count and, per leaf column,
// the range of values and the null count its statistics hold. Readers use it to pass over row
// groups that cannot hold a wanted value without reading them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "storage/columnar/segment_file.h"

namespace nyvalo::storage::columnar {

// The statistics of one column chunk. `kind` says which pair of bounds is set: integers for
// INT32 and INT64 chunks, reals for DOUBLE chunks (NaN never a bound), bytes for BYTE_ARRAY
// chunks (ordered as unsigned bytes); kNone when the chunk records no minimum and maximum, or its
// physical type has no bounds read here.
struct ChunkStats {
  enum class Kind : uint8_t { kNone, kInteger, kReal, kBytes };
  Kind kind = Kind::kNone;
  int64_t low_integer = 0, high_integer = 0;
  double low_real = 0.0, high_real = 0.0;
  std::string low_bytes, high_bytes;
  int64_t nulls = -1;  // recorded null count; -1 when not recorded
};

// One row group: its row count and the statistics of every leaf column, by leaf index.
struct RowGroupStats {
  int64_t rows = 0;
  std::vector<ChunkStats> leaves;
};

// The statistics of every row group of the file, in row-group order. Reads only the footer the
// open file already holds; footer values are untrusted (a negative row count reads as 0).
std::vector<RowGroupStats> read_row_group_stats(const SegmentFile& file);

}  // namespace nyvalo::storage::columnar
