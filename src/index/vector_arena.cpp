#include "index/vector_arena.h"

#include <algorithm>

namespace nyvalo::index {

namespace {

// Room for one more row, growing by a quarter: the rows are most of a table's memory, and
// doubling would leave up to half of the block unused and hold three times the rows while it
// moves them (old block and new). A quarter still moves each row a bounded number of times.
template <class T>
void grow_for(std::vector<T>& values, size_t more) {
  const size_t wanted = values.size() + more;
  if (wanted <= values.capacity()) return;
  values.reserve(std::max(wanted, values.capacity() + values.capacity() / 4));
}

}  // namespace

size_t VectorArena::append(uint64_t id, std::span<const float> vector, uint32_t segment) {
  const size_t row = rows.ids.size();
  grow_for(rows.data, vector.size());
  grow_for(rows.ids, 1);
  grow_for(segments, 1);
  rows.ids.push_back(id);
  rows.data.insert(rows.data.end(), vector.begin(), vector.end());
  segments.push_back(segment);
  return row;
}

void VectorArena::overwrite(size_t row, std::span<const float> vector) {
  std::copy(vector.begin(), vector.end(), rows.data.begin() + row * rows.dim);
}

std::optional<uint64_t> VectorArena::remove(size_t row) {
  const size_t last = rows.ids.size() - 1;
  std::optional<uint64_t> moved;
  if (row != last) {
    rows.ids[row] = rows.ids[last];
    segments[row] = segments[last];
    std::copy_n(rows.data.begin() + last * rows.dim, rows.dim, rows.data.begin() + row * rows.dim);
    moved = rows.ids[row];
  }
  rows.ids.pop_back();
  segments.pop_back();
  rows.data.resize(last * rows.dim);
  return moved;
}

}  // namespace nyvalo::index
