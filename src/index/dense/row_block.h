// Storage of vector rows that never moves once written, shared by everything that reads the
// rows: a table's vector arena and the graphs built over its rows hold the same blocks, so each
// vector is held once in memory.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace nyvalo::index::dense {

// A fixed run of float storage whose address never changes: a mapping of whole large pages
// (allocate, for the arena's chunks), a vector handed over by its maker (adopt, for a graph
// built from rows of its own) or values another holder keeps (borrow: rows in a mapped file).
// Held by shared_ptr by every arena and graph that reads it, freed when the last one lets go.
// Whoever writes a row of a block that another holder may read copies the block first (see
// VectorArena).
class RowBlock {
 public:
  // Room for `floats` values (zero-filled when mapped); blocks of a large page and more are
  // placed on large pages, from their first write with `large_pages_now`, else once
  // advise_large_pages_after_fill is called.
  static std::shared_ptr<RowBlock> allocate(size_t floats, bool large_pages_now = true);
  // The values as they are, without a copy.
  static std::shared_ptr<RowBlock> adopt(std::vector<float> values);
  // `floats` values at `data`, which stay readable while `keeper` lives (the block holds it);
  // never written through the block.
  static std::shared_ptr<RowBlock> borrow(const float* data, size_t floats, std::shared_ptr<const void> keeper);

  RowBlock(const RowBlock&) = delete;
  RowBlock& operator=(const RowBlock&) = delete;
  ~RowBlock();

  float* data() { return data_; }
  const float* data() const { return data_; }
  size_t capacity() const { return capacity_; }
  // Bytes of memory the block holds.
  size_t bytes() const { return capacity_ * sizeof(float); }
  // Asks for large pages under a block made by adopt (see base/huge_pages.h); a mapped block is
  // on them already, a borrowed one is left as its keeper has it.
  void advise_large_pages(bool now) const;
  // Asks for large pages under a mapped block allocated without them, once it has been written:
  // the system regroups it in the background.
  void advise_large_pages_after_fill() const;

 private:
  RowBlock() = default;

  std::vector<float> owned_;  // adopt: the values
  std::shared_ptr<const void> keeper_;  // borrow: whoever keeps the values readable
  float* data_ = nullptr;
  size_t capacity_ = 0;
  bool mapped_ = false;
};

// The rows of a graph's nodes (or of the nodes an extend adds): node k's `dim` values start at
// rows[k]; `blocks` hold the storage every row lies in.
struct GraphRows {
  std::vector<const float*> rows;
  std::vector<std::shared_ptr<const RowBlock>> blocks;

  // `values` (rows of `dim` values back to back) as one block of their own; dim must not be 0.
  static GraphRows contiguous(std::vector<float> values, size_t dim);
};

// A read-only view of numbered rows of one length: row r belongs to ids[r] and its values start
// at row(r). Either one flat run (`flat`) or blocks of `per_block` rows (`blocks`). Valid while
// the structure it views is unchanged.
struct RowTable {
  size_t dim = 0;
  std::span<const uint64_t> ids;
  const float* flat = nullptr;
  const float* const* blocks = nullptr;
  size_t per_block = 0;

  size_t size() const { return ids.size(); }
  const float* row(size_t r) const {
    return flat != nullptr ? flat + r * dim : blocks[r / per_block] + (r % per_block) * dim;
  }
  // The first `count` rows (count <= size()).
  RowTable prefix(size_t count) const {
    RowTable out = *this;
    out.ids = ids.first(count);
    return out;
  }
  // Rows [first, first + count) of one flat run or one block, to be read by a scan: fn(first
  // row, row count, values of the first row) for each run in order.
  template <class Fn>
  void for_each_run(Fn&& fn) const {
    const size_t n = size();
    if (flat != nullptr || per_block == 0) {
      if (n != 0) fn(size_t{0}, n, flat);
      return;
    }
    for (size_t first = 0; first < n; first += per_block) {
      fn(first, std::min(per_block, n - first), blocks[first / per_block]);
    }
  }
};

}  // namespace nyvalo::index::dense
