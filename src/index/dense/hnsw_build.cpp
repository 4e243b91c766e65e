#include "index/dense/hnsw_build.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "simd/dispatch.h"

namespace nyvalo::index::dense {

namespace {

// Rows per block of the lane-interleaved copy of the vectors.
constexpr size_t kBlockRows = 8;
// New nodes whose forward lists one task computes together (they share every row load).
constexpr size_t kTileNodes = 128;
// Rows scored against a tile per kernel call (kept in cache while the tile's nodes pass).
constexpr size_t kChunkBlocks = 16;
constexpr size_t kChunkRows = kChunkBlocks * kBlockRows;

// Descending-score order key; a NaN sorts after every number.
uint32_t key_of(float score) { return core::score_order_key(score, /*nan_low=*/true); }

// The best 16 candidates of one node in list order: descending key, and among equal keys
// the one offered first. Offers must come in ascending node order.
struct TopList {
  std::array<uint32_t, kMaxNeighbors> keys;
  std::array<uint32_t, kMaxNeighbors> nodes;
  size_t count = 0;

  void offer(uint32_t key, uint32_t node) {
    if (count == kMaxNeighbors) {
      if (key <= keys[kMaxNeighbors - 1]) return;  // a tie keeps the earlier node
      --count;
    }
    size_t at = count;
    while (at > 0 && keys[at - 1] < key) {
      keys[at] = keys[at - 1];
      nodes[at] = nodes[at - 1];
      --at;
    }
    keys[at] = key;
    nodes[at] = node;
    ++count;
  }
};

// The vectors copied into blocks of 8 rows, lane-interleaved (see dot_f32_blocked); the
// padding rows of the last block are zero.
std::vector<float> interleave(const std::vector<std::vector<float>>& vectors, size_t dim) {
  const size_t blocks = (vectors.size() + kBlockRows - 1) / kBlockRows;
  std::vector<float> out(blocks * dim * kBlockRows, 0.0f);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, blocks), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t b = r.begin(); b < r.end(); ++b) {
      float* block = out.data() + b * dim * kBlockRows;
      for (size_t l = 0; l < kBlockRows && b * kBlockRows + l < vectors.size(); ++l) {
        const float* row = vectors[b * kBlockRows + l].data();
        for (size_t d = 0; d < dim; ++d) block[d * kBlockRows + l] = row[d];
      }
    }
  });
  return out;
}

// Forward lists of nodes [first, n): node i's list is its 16 best earlier nodes. Each list
// depends only on the vectors, so tiles of nodes run in parallel.
std::vector<TopList> forward_lists(const std::vector<std::vector<float>>& vectors, size_t dim,
                                   size_t first) {
  const size_t n = vectors.size();
  std::vector<TopList> lists(n - first);
  if (first >= n) return lists;
  const std::vector<float> blocks = interleave(vectors, dim);
  const simd::DotF32BlockedFn dot_blocked = simd::dispatch_table().dot_f32_blocked;
  const size_t tiles = (n - first + kTileNodes - 1) / kTileNodes;

  tbb::parallel_for(tbb::blocked_range<size_t>(0, tiles, 1), [&](const tbb::blocked_range<size_t>& r) {
    std::vector<float> scores(kTileNodes * kChunkRows);
    std::array<const float*, kTileNodes> queries;
    for (size_t tile = r.begin(); tile < r.end(); ++tile) {
      // Later tiles first would balance better, but tbb steals work anyway.
      const size_t lo = first + tile * kTileNodes;
      const size_t hi = std::min(n, lo + kTileNodes);
      const size_t count = hi - lo;
      for (size_t k = 0; k < count; ++k) queries[k] = vectors[lo + k].data();
      const size_t rows_needed = hi - 1;  // node hi-1 scores rows 0 .. hi-2
      for (size_t row0 = 0; row0 < rows_needed; row0 += kChunkRows) {
        const size_t rows = std::min(kChunkRows, rows_needed - row0);
        const size_t chunk_blocks = (rows + kBlockRows - 1) / kBlockRows;
        // Nodes of the tile that score any row of this chunk: those with index > row0.
        const size_t skip = row0 >= lo ? row0 + 1 - lo : 0;
        if (skip >= count) break;
        dot_blocked(queries.data() + skip, count - skip, blocks.data() + row0 * dim,
                    chunk_blocks, dim, scores.data(), kChunkRows);
        for (size_t k = skip; k < count; ++k) {
          const size_t node = lo + k;
          const size_t end = std::min(rows, node - row0);
          const float* s = scores.data() + (k - skip) * kChunkRows;
          TopList& top = lists[node - first];
          for (size_t j = 0; j < end; ++j) top.offer(key_of(s[j]), static_cast<uint32_t>(row0 + j));
        }
      }
    }
  });
  return lists;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// True when `previous` is a sound graph over an exact prefix of (ids, vectors).
bool is_prefix(const HnswIndex& previous, const std::vector<uint64_t>& ids,
               const std::vector<std::vector<float>>& vectors, size_t dim) {
  const size_t m = previous.ids.size();
  if (m == 0 || m > ids.size() || previous.dim != dim || !check_graph(previous)) return false;
  if (!std::equal(previous.ids.begin(), previous.ids.end(), ids.begin())) return false;
  for (size_t k = 0; k < m; ++k) {
    if (!same_bits(previous.vectors[k], vectors[k])) return false;
    for (size_t x : previous.neighbors[k]) {
      if (x == k) return false;
    }
  }
  return true;
}

}  // namespace

std::optional<HnswIndex> build_graph(const HnswIndex* previous, std::vector<uint64_t> ids,
                                     std::vector<std::vector<float>> vectors) {
  if (ids.empty() || ids.size() != vectors.size() || vectors.front().empty()) return std::nullopt;
  const size_t dim = vectors.front().size();
  for (const auto& v : vectors) {
    if (v.size() != dim) return std::nullopt;
  }
  const size_t n = ids.size();
  if (n > UINT32_MAX) return std::nullopt;  // node indices are stored as u32 in files

  std::vector<std::vector<size_t>> neighbors;
  size_t entry = 0;
  size_t first = 0;  // first node still to insert
  if (previous != nullptr && is_prefix(*previous, ids, vectors, dim)) {
    neighbors = previous->neighbors;
    entry = previous->entry;
    first = previous->ids.size();
  } else {
    neighbors.emplace_back();  // node 0: no links, the first entry
    first = 1;
  }
  neighbors.reserve(n);

  const std::vector<TopList> forward = forward_lists(vectors, dim, first);
  const simd::DotF32RowsFn dot_rows = simd::dispatch_table().dot_f32_rows;
  const simd::DotF32Fn dot = simd::dispatch_table().dot_f32;
  float entry_self = dot(vectors[entry], vectors[entry]);

  // Reverse links and the entry depend on the order of insertion: one node at a time.
  std::array<const float*, kMaxNeighbors + 1> rows;
  std::array<float, kMaxNeighbors + 1> sims;
  std::array<uint32_t, kMaxNeighbors + 1> order;
  for (size_t i = first; i < n; ++i) {
    const TopList& top = forward[i - first];
    neighbors.emplace_back(top.nodes.begin(), top.nodes.begin() + top.count);
    for (size_t k = 0; k < top.count; ++k) {
      std::vector<size_t>& list = neighbors[top.nodes[k]];
      const size_t before = list.size();
      list.push_back(i);
      if (before < kMaxNeighbors) continue;
      // Keep the 16 members most similar to the new node, stably.
      const size_t members = list.size();
      if (members > rows.size()) {
        // Only a graph read from elsewhere can hold longer lists; sort it the plain way.
        std::vector<std::pair<uint32_t, size_t>> keyed;
        for (size_t x : list) keyed.push_back({key_of(dot(vectors[i], vectors[x])), x});
        std::stable_sort(keyed.begin(), keyed.end(),
                         [](const auto& a, const auto& b) { return a.first > b.first; });
        list.resize(kMaxNeighbors);
        for (size_t m = 0; m < kMaxNeighbors; ++m) list[m] = keyed[m].second;
        continue;
      }
      for (size_t m = 0; m < members; ++m) rows[m] = vectors[list[m]].data();
      dot_rows(vectors[i].data(), rows.data(), members, dim, sims.data());
      std::array<uint32_t, kMaxNeighbors + 1> keys;
      for (size_t m = 0; m < members; ++m) {
        keys[m] = key_of(sims[m]);
        order[m] = static_cast<uint32_t>(m);
      }
      // Stable insertion sort by descending key.
      for (size_t a = 1; a < members; ++a) {
        const uint32_t moving = order[a];
        size_t at = a;
        while (at > 0 && keys[order[at - 1]] < keys[moving]) {
          order[at] = order[at - 1];
          --at;
        }
        order[at] = moving;
      }
      std::array<size_t, kMaxNeighbors> kept;
      for (size_t m = 0; m < kMaxNeighbors; ++m) kept[m] = list[order[m]];
      list.assign(kept.begin(), kept.end());
    }
    if (dot(vectors[i], vectors[entry]) > entry_self) {
      entry = i;
      entry_self = dot(vectors[entry], vectors[entry]);
    }
  }

  HnswIndex graph;
  graph.dim = dim;
  graph.ids = std::move(ids);
  graph.vectors = std::move(vectors);
  graph.neighbors = std::move(neighbors);
  graph.entry = entry;
  return graph;
}

}  // namespace nyvalo::index::dense
