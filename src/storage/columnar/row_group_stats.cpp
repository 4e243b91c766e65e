/*
 * Reads each row group's per-column statistics from the footer of an open segment file and turns
 * them into plain bounds that readers compare against wanted values. read_row_group_stats walks
 * every row group and leaf chunk and hands each chunk to chunk_stats. chunk_stats keeps a minimum
 * and maximum only when the column's sort order matches how they are compared here. Any statistics
 * that cannot be read leave the chunk at kNone, so its row group is always read and never wrongly
 * skipped.
 */
#include "storage/columnar/row_group_stats.h"

#include <parquet/exception.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <parquet/statistics.h>

#include <algorithm>
#include <cmath>

namespace nyvalo::storage::columnar {

namespace {

template <class Typed>
void integer_bounds(const parquet::Statistics& stats, ChunkStats& out) {
  // The downcast is valid only because the caller picks Typed from the chunk's physical type.
  const auto& typed = static_cast<const Typed&>(stats);
  out.kind = ChunkStats::Kind::kInteger;
  out.low_integer = typed.min();
  out.high_integer = typed.max();
}

// Starts from a default ChunkStats (kNone, nulls -1) and fills in only what the footer records,
// returning early at the first missing piece.
ChunkStats chunk_stats(const parquet::ColumnChunkMetaData& chunk) {
  ChunkStats out;
  std::shared_ptr<parquet::Statistics> stats;
  try {
    // Both is_stats_set and statistics can throw on a damaged footer, so they share the try block.
    if (!chunk.is_stats_set()) return out;
    stats = chunk.statistics();
  } catch (const parquet::ParquetException&) {
    return out;  // unreadable statistics only cost the skipping
  }
  if (stats == nullptr) return out;
  // The null count is kept even when no bounds follow.
  if (stats->HasNullCount()) out.nulls = stats->null_count();
  if (!stats->HasMinMax()) return out;
  // Numbers give bounds only under their signed order (an unsigned integer's bounds are not
  // read); byte strings only under the unsigned byte order.
  const parquet::SortOrder::type order = stats->descr()->sort_order();
  const bool bytes = stats->physical_type() == parquet::Type::BYTE_ARRAY;
  // For example, an INT64 chunk of an unsigned 64-bit logical type has UNSIGNED order and is
  // rejected here, and a BYTE_ARRAY chunk with SIGNED order (such as a decimal) is rejected too.
  if (order != (bytes ? parquet::SortOrder::UNSIGNED : parquet::SortOrder::SIGNED)) return out;
  switch (stats->physical_type()) {
    case parquet::Type::INT32: integer_bounds<parquet::Int32Statistics>(*stats, out); break;
    case parquet::Type::INT64: integer_bounds<parquet::Int64Statistics>(*stats, out); break;
    case parquet::Type::DOUBLE: {
      const auto& typed = static_cast<const parquet::DoubleStatistics&>(*stats);
      // A NaN bound could not order the chunk, so the kind stays kNone.
      if (std::isnan(typed.min()) || std::isnan(typed.max())) break;
      out.kind = ChunkStats::Kind::kReal;
      out.low_real = typed.min();
      out.high_real = typed.max();
      break;
    }
    case parquet::Type::BYTE_ARRAY: {
      const auto& typed = static_cast<const parquet::ByteArrayStatistics&>(*stats);
      out.kind = ChunkStats::Kind::kBytes;
      // The bytes are copied out because the statistics object that owns them is released when
      // this function returns.
      out.low_bytes.assign(reinterpret_cast<const char*>(typed.min().ptr), typed.min().len);
      out.high_bytes.assign(reinterpret_cast<const char*>(typed.max().ptr), typed.max().len);
      break;
    }
    default: break;
  }
  return out;
}

}  // namespace

std::vector<RowGroupStats> read_row_group_stats(const SegmentFile& file) {
  const auto metadata = file.reader->parquet_reader()->metadata();
  // A negative row-group or column count from the footer is clamped to 0, so it yields an empty
  // vector and no loop runs.
  std::vector<RowGroupStats> groups(static_cast<size_t>(std::max(metadata->num_row_groups(), 0)));
  for (size_t g = 0; g < groups.size(); ++g) {
    const auto group = metadata->RowGroup(static_cast<int>(g));
    groups[g].rows = std::max<int64_t>(group->num_rows(), 0);
    groups[g].leaves.resize(static_cast<size_t>(std::max(group->num_columns(), 0)));
    for (size_t c = 0; c < groups[g].leaves.size(); ++c) {
      try {
        // The leaf index c follows the footer's column order, which is the order readers use to
        // index leaves.
        groups[g].leaves[c] = chunk_stats(*group->ColumnChunk(static_cast<int>(c)));
      } catch (const parquet::ParquetException&) {
        // A chunk whose metadata does not read has no bounds: its row group is always read.
      }
    }
  }
  return groups;
}

}  // namespace nyvalo::storage::columnar
