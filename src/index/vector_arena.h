// The store of a table's vectors of the table's dimension: one row per document that has such a
// vector, kept at insert so that exact scans and reranking read rows in place, and so that the
// table's graphs refer to the rows instead of holding copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "index/dense/row_block.h"

namespace nyvalo::index {

inline constexpr size_t kNoRow = std::numeric_limits<size_t>::max();

// Rows of equal length dim(): row r belongs to document ids[r], lies in segment segments[r] and
// its values lie in chunk r / rows_per_chunk() (about 2 MiB of rows each, on large pages).
// Every row is live (a removed row is replaced by the last one), in insertion order otherwise.
// Chunks never move: graphs built over the rows refer to them and share the chunks they read. A
// change to a row that another holder of its chunk may read (overwrite, removal) first gives the
// arena its own copy of that chunk; the other holders keep the old one, with the values they were
// built from. Appends write only past every row handed out. Owned by its TableCorpus, which
// keeps each document's row number.
struct VectorArena {
  std::vector<uint64_t> ids;
  std::vector<uint32_t> segments;

  // Not copyable: two arenas sharing chunks would both append into the rows past their ends.
  VectorArena() = default;
  VectorArena(const VectorArena&) = delete;
  VectorArena& operator=(const VectorArena&) = delete;
  VectorArena(VectorArena&&) = default;
  VectorArena& operator=(VectorArena&&) = default;

  // Sets the row length; only while the arena is empty.
  void set_dim(size_t dim);

  size_t size() const { return ids.size(); }
  size_t dim() const { return dim_; }
  bool empty() const { return ids.empty(); }
  size_t rows_per_chunk() const { return rows_per_chunk_; }

  const float* row_data(size_t row) const {
    return starts_[row / rows_per_chunk_] + (row % rows_per_chunk_) * dim_;
  }
  std::span<const float> row(size_t row) const { return {row_data(row), dim_}; }
  // The chunk row `row` lies in, for a graph that refers to the row.
  const std::shared_ptr<dense::RowBlock>& chunk_of(size_t row) const { return chunks_[row / rows_per_chunk_]; }
  // Every row as a view (valid until the arena changes).
  dense::RowTable table() const;
  // Bytes the arena holds (chunks, ids, segments).
  size_t bytes() const;

  // Readies the chunks for `rows` more rows at once, their pages touched from several threads,
  // so that the appends of a load that knows its row count write into pages already in place
  // (set dim first). Chunks not used by appends are kept until drop_reserve.
  void reserve(size_t rows);
  // Lets go of the chunks reserve readied that no append took.
  void drop_reserve() { reserved_.clear(); }
  // Where the appends will put row `row` of an empty arena, in the chunks reserve readied (row
  // below the rows readied): a load reads its rows there first, and their appends copy nothing.
  float* ready_row(size_t row) const {
    return reserved_[reserved_.size() - 1 - row / rows_per_chunk_]->data() + (row % rows_per_chunk_) * dim_;
  }

  // Appends a row (the vector must be dim() long); returns its number. A vector that already
  // lies in the row it takes (see ready_row) stays where it is.
  size_t append(uint64_t id, std::span<const float> vector, uint32_t segment);

  // Replaces the values of an existing row.
  void overwrite(size_t row, std::span<const float> vector);

  // Removes a row by moving the last row into its place. Returns the id of the moved row when a
  // row moved (its document's row number is now `row`), none when `row` was the last.
  std::optional<uint64_t> remove(size_t row);

 private:
  // Makes chunk c the arena's alone (a copy of its rows when anyone else holds it).
  void own_chunk(size_t c);
  // Room for row `row`: a new chunk, or a larger first chunk while the arena is small.
  void make_room(size_t row);
  void replace_chunk(size_t c, size_t rows_room);
  float* writable_row(size_t row) { return chunks_[row / rows_per_chunk_]->data() + (row % rows_per_chunk_) * dim_; }

  size_t dim_ = 0;
  size_t rows_per_chunk_ = 1;
  std::vector<std::shared_ptr<dense::RowBlock>> chunks_;
  std::vector<const float*> starts_;  // chunks_[c]->data(), for row lookups and views
  // Whole chunks readied by reserve, taken by appends from the back.
  std::vector<std::shared_ptr<dense::RowBlock>> reserved_;
};

}  // namespace nyvalo::index
