// The contiguous store of a table's vectors of the table's dimension: one row per document that
// has such a vector, kept at insert so that exact scans and reranking read rows in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "index/dense/vector_codec.h"

namespace nyvalo::index {

inline constexpr size_t kNoRow = std::numeric_limits<size_t>::max();

// Rows of equal length `rows.dim`: row r is rows.data[r*dim .. (r+1)*dim), belongs to document
// rows.ids[r] and lies in segment segments[r]. Every row is live (a removed row is replaced by
// the last one), so `rows` is itself a raw vector snapshot of the table. Owned by its
// TableCorpus, which keeps each document's row number.
struct VectorArena {
  dense::VectorSnapshot rows;
  std::vector<uint32_t> segments;

  size_t size() const { return rows.ids.size(); }
  size_t dim() const { return rows.dim; }
  bool empty() const { return rows.ids.empty(); }

  const float* row_data(size_t row) const { return rows.data.data() + row * rows.dim; }
  std::span<const float> row(size_t row) const { return {row_data(row), rows.dim}; }

  // Appends a row (the vector must be dim() long); returns its number.
  size_t append(uint64_t id, std::span<const float> vector, uint32_t segment);

  // Replaces the values of an existing row.
  void overwrite(size_t row, std::span<const float> vector);

  // Removes a row by moving the last row into its place. Returns the id of the moved row when a
  // row moved (its document's row number is now `row`), none when `row` was the last.
  std::optional<uint64_t> remove(size_t row);
};

}  // namespace nyvalo::index
