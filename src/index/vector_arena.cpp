#include "index/vector_arena.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "base/huge_pages.h"

namespace nyvalo::index {

namespace {

// Rows the first chunk starts with: a small table does not take a whole chunk.
constexpr size_t kFirstChunkRows = 16;

// Room for one more entry, growing by a quarter (the per-row lists are small beside the rows).
template <class T>
void grow_for(std::vector<T>& values) {
  if (values.size() < values.capacity()) return;
  values.reserve(std::max(values.size() + 1, values.capacity() + values.capacity() / 4));
}

}  // namespace

void VectorArena::set_dim(size_t dim) {
  dim_ = dim;
  rows_per_chunk_ = dim == 0 ? 1 : std::max<size_t>(1, base::kLargePageBytes / (dim * sizeof(float)));
}

dense::RowTable VectorArena::table() const {
  return dense::RowTable{dim_, ids, nullptr, starts_.data(), rows_per_chunk_};
}

size_t VectorArena::bytes() const {
  size_t total = ids.capacity() * sizeof(uint64_t) + segments.capacity() * sizeof(uint32_t) +
                 starts_.capacity() * sizeof(const float*);
  for (const auto& chunk : chunks_) total += chunk->bytes();
  return total;
}

void VectorArena::replace_chunk(size_t c, size_t rows_room) {
  std::shared_ptr<dense::RowBlock> fresh = dense::RowBlock::allocate(rows_room * dim_);
  const size_t first = c * rows_per_chunk_;
  const size_t held = std::min(size(), first + rows_per_chunk_) - std::min(size(), first);
  if (held != 0) std::memcpy(fresh->data(), chunks_[c]->data(), held * dim_ * sizeof(float));
  starts_[c] = fresh->data();
  chunks_[c] = std::move(fresh);
}

void VectorArena::own_chunk(size_t c) {
  // Every other holder is a graph (or a copy of one) that may read the chunk's rows.
  if (chunks_[c].use_count() > 1) replace_chunk(c, chunks_[c]->capacity() / dim_);
}

void VectorArena::reserve(size_t rows) {
  if (dim_ == 0 || rows == 0) return;
  // Rows the chunks in place (and those readied before) already hold.
  const size_t room = chunks_.size() * rows_per_chunk_ + reserved_.size() * rows_per_chunk_;
  const size_t wanted = size() + rows;
  if (wanted <= room) return;
  const size_t more = (wanted - room + rows_per_chunk_ - 1) / rows_per_chunk_;
  std::vector<std::shared_ptr<dense::RowBlock>> fresh(more);
  // A page's first write zeroes it in the kernel: the pages are backed here, in parallel and a
  // chunk per request, rather than one fault at a time under the appends. The chunks are
  // backed by small pages and regrouped into large ones by the system afterwards:
  // taking whole large pages at the first write can cost an open seconds on a virtual machine
  // whose host has to back freshly freed memory again.
  tbb::parallel_for(tbb::blocked_range<size_t>(0, more, 1), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i < r.end(); ++i) {
      fresh[i] = dense::RowBlock::allocate(rows_per_chunk_ * dim_, false);
      base::populate_pages(fresh[i]->data(), fresh[i]->bytes());
      fresh[i]->advise_large_pages_after_fill();
    }
  });
  // Taken from the back: the first chunk to use goes last.
  reserved_.insert(reserved_.begin(), std::make_move_iterator(fresh.rbegin()), std::make_move_iterator(fresh.rend()));
}

void VectorArena::make_room(size_t row) {
  const size_t c = row / rows_per_chunk_;
  if (c == chunks_.size() && !reserved_.empty()) {
    chunks_.push_back(std::move(reserved_.back()));
    reserved_.pop_back();
    starts_.push_back(chunks_.back()->data());
    return;
  }
  if (c == chunks_.size()) {
    const size_t room = c == 0 ? std::min(rows_per_chunk_, kFirstChunkRows) : rows_per_chunk_;
    chunks_.push_back(dense::RowBlock::allocate(room * dim_));
    starts_.push_back(chunks_.back()->data());
    return;
  }
  const size_t room = chunks_[c]->capacity() / dim_;
  if (row % rows_per_chunk_ < room) return;
  // Only the first chunk starts small; it doubles (the old block stays with any graph over it).
  replace_chunk(c, std::min(rows_per_chunk_, 2 * room));
}

size_t VectorArena::append(uint64_t id, std::span<const float> vector, uint32_t segment) {
  const size_t row = ids.size();
  make_room(row);
  grow_for(ids);
  grow_for(segments);
  float* const to = writable_row(row);
  if (vector.data() != to) std::copy(vector.begin(), vector.end(), to);
  ids.push_back(id);
  segments.push_back(segment);
  return row;
}

void VectorArena::overwrite(size_t row, std::span<const float> vector) {
  own_chunk(row / rows_per_chunk_);
  std::copy(vector.begin(), vector.end(), writable_row(row));
}

std::optional<uint64_t> VectorArena::remove(size_t row) {
  const size_t last = ids.size() - 1;
  // The last row's place is written again by the next append: no graph may still read it there.
  // (A chunk the removal empties is let go of instead.)
  const bool last_chunk_empties = last % rows_per_chunk_ == 0;
  if (!last_chunk_empties) own_chunk(last / rows_per_chunk_);
  std::optional<uint64_t> moved;
  if (row != last) {
    own_chunk(row / rows_per_chunk_);
    ids[row] = ids[last];
    segments[row] = segments[last];
    std::memcpy(writable_row(row), row_data(last), dim_ * sizeof(float));
    moved = ids[row];
  }
  ids.pop_back();
  segments.pop_back();
  if (last_chunk_empties) {
    chunks_.pop_back();
    starts_.pop_back();
  }
  return moved;
}

}  // namespace nyvalo::index
