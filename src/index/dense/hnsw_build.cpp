#include "index/dense/hnsw_build.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "base/huge_pages.h"
#include "index/dense/graph_insert.h"

namespace nyvalo::index::dense {

namespace {

// True when `previous` is a sound graph of `width` links per node over an exact prefix of (ids,
// values).
bool is_prefix(const HnswIndex& previous, const std::vector<uint64_t>& ids, const GraphRows& rows,
               size_t dim, size_t width) {
  const size_t m = previous.ids.size();
  if (m == 0 || m > ids.size() || previous.dim != dim || previous.width != width || !check_graph(previous)) {
    return false;
  }
  if (!std::equal(previous.ids.begin(), previous.ids.end(), ids.begin())) return false;
  for (size_t k = 0; k < m; ++k) {
    if (previous.rows[k] != rows.rows[k] && std::memcmp(previous.rows[k], rows.rows[k], dim * sizeof(float)) != 0) {
      return false;
    }
  }
  for (size_t k = 0; k < m; ++k) {
    for (uint32_t x : previous.links(k)) {
      if (x == k) return false;
    }
  }
  return true;
}

}  // namespace

bool buildable(const std::vector<uint64_t>& ids, const std::vector<std::vector<float>>& vectors) {
  if (ids.empty() || ids.size() != vectors.size() || vectors.front().empty()) return false;
  const size_t dim = vectors.front().size();
  for (const auto& v : vectors) {
    if (v.size() != dim) return false;
  }
  return true;
}

std::optional<HnswIndex> build_graph(const HnswIndex* previous, std::vector<uint64_t> ids,
                                     GraphRows rows, size_t dim, size_t width) {
  const size_t n = ids.size();
  if (n == 0 || dim == 0 || rows.rows.size() != n || width == 0 || width > kMaxNeighbors) return std::nullopt;
  if (n > UINT32_MAX) return std::nullopt;  // node indices are stored as u32 in files

  HnswIndex graph;
  graph.dim = dim;
  graph.width = width;
  graph.link_slots.assign(n * width, 0);
  graph.link_counts.assign(n, 0);
  size_t first = 0;  // first node still to insert
  if (previous != nullptr && is_prefix(*previous, ids, rows, dim, width)) {
    std::copy(previous->link_slots.begin(), previous->link_slots.end(), graph.link_slots.begin());
    std::copy(previous->link_counts.begin(), previous->link_counts.end(), graph.link_counts.begin());
    graph.entry = previous->entry;
    first = previous->ids.size();
  }
  graph.ids = std::move(ids);
  graph.rows = std::move(rows.rows);
  graph.row_blocks = std::move(rows.blocks);
  insert_nodes(graph, first);
  return graph;
}

namespace {

// Makes room for `size` elements in `array`. When it must grow, the elements move (to twice the
// room, as the vector itself would grow) into storage advised for large pages before any of its
// pages is touched, so the rows that walks reach land on large pages as they are copied.
template <class T>
void reserve_on_large_pages(std::vector<T>& array, size_t size) {
  if (size <= array.capacity()) return;
  std::vector<T> grown;
  grown.reserve(std::max(size, 2 * array.capacity()));
  base::advise_huge_pages(grown.data(), grown.capacity() * sizeof(T), false);
  grown.insert(grown.end(), array.begin(), array.end());
  array.swap(grown);
}

}  // namespace

bool extend_graph(HnswIndex& graph, std::span<const uint64_t> ids, GraphRows rows) {
  const size_t old = graph.size();
  const size_t dim = graph.dim;
  if (old == 0 || dim == 0 || !graph.arrays_fit() || graph.entry >= old) return false;
  if (rows.rows.size() != ids.size()) return false;
  if (ids.size() > UINT32_MAX - old) return false;  // node indices are stored as u32 in files
  if (ids.empty()) return true;

  const size_t n = old + ids.size();
  graph.ids.insert(graph.ids.end(), ids.begin(), ids.end());
  reserve_on_large_pages(graph.link_slots, n * graph.width);
  graph.rows.insert(graph.rows.end(), rows.rows.begin(), rows.rows.end());
  for (std::shared_ptr<const RowBlock>& block : rows.blocks) {
    if (std::find(graph.row_blocks.begin(), graph.row_blocks.end(), block) == graph.row_blocks.end()) {
      graph.row_blocks.push_back(std::move(block));
    }
  }
  graph.link_slots.resize(n * graph.width, 0);
  graph.link_counts.resize(n, 0);
  insert_nodes(graph, old);
  return true;
}

}  // namespace nyvalo::index::dense
