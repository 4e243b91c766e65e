#include "index/vector_arena.h"

#include <algorithm>

namespace nyvalo::index {

size_t VectorArena::append(uint64_t id, std::span<const float> vector, uint32_t segment) {
  const size_t row = rows.ids.size();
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
