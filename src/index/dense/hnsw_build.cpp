#include "index/dense/hnsw_build.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <span>

#include "index/dense/score_key.h"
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

uint32_t key_of(float score) { return descending_key(score); }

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

// Rows [row0, row0 + rows) of `values` copied into blocks of 8 rows, lane-interleaved (see
// dot_f32_blocked), at `out`; the padding rows of the last block are zero.
void interleave_rows(const float* values, size_t dim, size_t row0, size_t rows, float* out) {
  for (size_t b = 0; b * kBlockRows < rows; ++b) {
    float* block = out + b * dim * kBlockRows;
    const size_t live = std::min(kBlockRows, rows - b * kBlockRows);
    std::array<const float*, kBlockRows> src;
    for (size_t l = 0; l < live; ++l) src[l] = values + (row0 + b * kBlockRows + l) * dim;
    if (live == kBlockRows) {
      for (size_t d = 0; d < dim; ++d) {
        for (size_t l = 0; l < kBlockRows; ++l) block[d * kBlockRows + l] = src[l][d];
      }
      continue;
    }
    for (size_t d = 0; d < dim; ++d) {
      for (size_t l = 0; l < kBlockRows; ++l) {
        block[d * kBlockRows + l] = l < live ? src[l][d] : 0.0f;
      }
    }
  }
}

// Forward lists of nodes [first, n): node i's list is its 16 best earlier nodes. Each list
// depends only on the vectors, so tiles of nodes run in parallel.
// One unit of forward-list work: the nodes of one tile scored against rows [row_begin,
// row_end). A tile is split across several row ranges only when there are few tiles (an
// incremental build adds a handful of nodes to a large graph).
struct ForwardTask {
  size_t tile;
  size_t row_begin;
  size_t row_end;
};

// Rows per task when a tile is split.
constexpr size_t kSplitRows = 16 * kChunkRows;
// Below this many tiles, tiles are split by rows so that every thread has work.
constexpr size_t kSplitBelowTiles = 32;
// From this many tiles on, all rows are interleaved once up front (each tile reads them);
// below it, each task interleaves every chunk of rows as it scores it, into a small buffer:
// adding a batch of a few nodes then never copies every vector of the graph.
constexpr size_t kInterleaveAllFromTiles = 3;

// All n rows interleaved (blocks of 8, see interleave_rows), in parallel.
std::unique_ptr<float[]> interleave_all(const float* values, size_t n, size_t dim) {
  const size_t blocks = (n + kBlockRows - 1) / kBlockRows;
  auto out = std::make_unique_for_overwrite<float[]>(blocks * kBlockRows * dim);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, blocks, 64), [&](const tbb::blocked_range<size_t>& r) {
    const size_t row0 = r.begin() * kBlockRows;
    const size_t rows = std::min(n, r.end() * kBlockRows) - row0;
    interleave_rows(values, dim, row0, rows, out.get() + row0 * dim);
  });
  return out;
}

// Offers the rows [row_begin, row_end) to the top lists `tops` of nodes [lo, hi).
// `scores` has room for kTileNodes * kChunkRows values. `all_blocks` holds every row
// interleaved, or is null: each chunk is then interleaved into `blocks` (kChunkRows * dim).
void score_rows(const float* values, const float* all_blocks, size_t dim, size_t lo, size_t hi,
                size_t row_begin, size_t row_end, TopList* tops, float* scores, float* blocks) {
  const simd::DotF32BlockedFn dot_blocked = simd::dispatch_table().dot_f32_blocked;
  std::array<const float*, kTileNodes> queries;
  const size_t count = hi - lo;
  for (size_t k = 0; k < count; ++k) queries[k] = values + (lo + k) * dim;
  for (size_t row0 = row_begin; row0 < row_end; row0 += kChunkRows) {
    const size_t rows = std::min(kChunkRows, row_end - row0);
    const size_t chunk_blocks = (rows + kBlockRows - 1) / kBlockRows;
    // Nodes of the tile that score any row of this chunk: those with index > row0.
    const size_t skip = row0 >= lo ? row0 + 1 - lo : 0;
    if (skip >= count) break;
    const float* chunk = all_blocks != nullptr ? all_blocks + row0 * dim : blocks;
    if (all_blocks == nullptr) interleave_rows(values, dim, row0, rows, blocks);
    dot_blocked(queries.data() + skip, count - skip, chunk, chunk_blocks, dim, scores,
                kChunkRows);
    for (size_t k = skip; k < count; ++k) {
      const size_t node = lo + k;
      const size_t end = std::min(rows, node - row0);
      const float* s = scores + (k - skip) * kChunkRows;
      TopList& top = tops[k];
      for (size_t j = 0; j < end; ++j) top.offer(key_of(s[j]), static_cast<uint32_t>(row0 + j));
    }
  }
}

// Forward lists of nodes [first, n): node i's list is its 16 best earlier nodes. Each list
// depends only on the vectors, so tiles of nodes (and, for few tiles, ranges of rows) run in
// parallel; the row ranges of a tile are merged in row order, which keeps ties stable.
std::vector<TopList> forward_lists(const float* values, size_t n, size_t dim, size_t first) {
  std::vector<TopList> lists(n > first ? n - first : 0);
  if (first >= n) return lists;
  const size_t tiles = (n - first + kTileNodes - 1) / kTileNodes;

  // Largest tiles (the last nodes score the most rows) first, for balance.
  std::vector<ForwardTask> tasks;
  for (size_t t = tiles; t-- > 0;) {
    const size_t hi = std::min(n, first + (t + 1) * kTileNodes);
    const size_t rows_needed = hi - 1;  // the tile's last node scores rows 0 .. hi-2
    const size_t step = tiles < kSplitBelowTiles ? kSplitRows : rows_needed;
    for (size_t row = 0; row < rows_needed; row += step) {
      tasks.push_back({t, row, std::min(rows_needed, row + step)});
    }
  }
  const bool split = tasks.size() > tiles;
  const std::unique_ptr<float[]> all_blocks =
      tiles >= kInterleaveAllFromTiles ? interleave_all(values, n, dim) : nullptr;
  std::vector<std::vector<TopList>> partial(split ? tasks.size() : 0);

  tbb::parallel_for(tbb::blocked_range<size_t>(0, tasks.size(), 1), [&](const tbb::blocked_range<size_t>& r) {
    // Scratch written before it is read: left uninitialised (a task may score few rows).
    const auto scores = std::make_unique_for_overwrite<float[]>(kTileNodes * kChunkRows);
    const auto blocks =
        std::make_unique_for_overwrite<float[]>(all_blocks ? 0 : kChunkRows * dim);
    for (size_t t = r.begin(); t < r.end(); ++t) {
      const ForwardTask& task = tasks[t];
      const size_t lo = first + task.tile * kTileNodes;
      const size_t hi = std::min(n, lo + kTileNodes);
      TopList* tops = lists.data() + (lo - first);
      if (split) {
        partial[t].resize(hi - lo);
        tops = partial[t].data();
      }
      score_rows(values, all_blocks.get(), dim, lo, hi, task.row_begin, task.row_end, tops,
                 scores.get(), blocks.get());
    }
  });

  if (split) {
    // Tasks of one tile are adjacent and in ascending row order.
    for (size_t t = 0; t < tasks.size(); ++t) {
      const size_t lo = first + tasks[t].tile * kTileNodes;
      for (size_t k = 0; k < partial[t].size(); ++k) {
        const TopList& part = partial[t][k];
        TopList& top = lists[lo - first + k];
        for (size_t m = 0; m < part.count; ++m) top.offer(part.keys[m], part.nodes[m]);
      }
    }
  }
  return lists;
}

// True when `previous` is a sound graph over an exact prefix of (ids, values).
bool is_prefix(const HnswIndex& previous, const std::vector<uint64_t>& ids,
               const std::vector<float>& values, size_t dim) {
  const size_t m = previous.ids.size();
  if (m == 0 || m > ids.size() || previous.dim != dim || !check_graph(previous)) return false;
  if (!std::equal(previous.ids.begin(), previous.ids.end(), ids.begin())) return false;
  if (std::memcmp(previous.vector_values.data(), values.data(), m * dim * sizeof(float)) != 0) return false;
  for (size_t k = 0; k < m; ++k) {
    for (uint32_t x : previous.links(k)) {
      if (x == k) return false;
    }
  }
  return true;
}

// Similarities a node will need when it joins the full lists of its forward neighbours:
// for each forward neighbour k, the members its list had when the window started, each
// with its similarity to the node. Computed ahead, in parallel, for a window of nodes.
struct LinkScores {
  float self = 0.0f;         // similarity of the node with itself
  float window_entry = 0.0f;  // similarity with the entry as it stood when the window began
  std::array<uint8_t, kMaxNeighbors> member_count{};
  std::array<std::array<uint32_t, kMaxNeighbors>, kMaxNeighbors> members;
  std::array<std::array<float, kMaxNeighbors>, kMaxNeighbors> sims;
};

// Nodes whose reverse-link similarities are computed together before they are linked.
constexpr size_t kLinkWindow = 512;

// Stable order of `count` keys, descending: order[0] is the position of the best key.
void stable_order_descending(const uint32_t* keys, size_t count, uint32_t* order) {
  for (size_t m = 0; m < count; ++m) order[m] = static_cast<uint32_t>(m);
  for (size_t a = 1; a < count; ++a) {
    const uint32_t moving = order[a];
    size_t at = a;
    while (at > 0 && keys[order[at - 1]] < keys[moving]) {
      order[at] = order[at - 1];
      --at;
    }
    order[at] = moving;
  }
}

// The growing link arrays of a build: node n's links are the first counts[n] of slots[16n ..].
struct Links {
  std::vector<uint32_t>& slots;
  std::vector<uint8_t>& counts;

  uint32_t* of(size_t node) const { return slots.data() + node * kMaxNeighbors; }
};

// Inserts nodes [first, n) in order: each node takes its forward list, then appears in the
// list of every forward neighbour, whose list (when it overflows) keeps the 16 members most
// similar to the new node; then the entry moves when the new node beats it.
void link_nodes(const std::vector<float>& values, size_t n, size_t dim,
                const std::vector<TopList>& forward, size_t first, Links links, size_t& entry) {
  const simd::DotF32RowsFn dot_rows = simd::dispatch_table().dot_f32_rows;
  const simd::DotF32Fn dot = simd::dispatch_table().dot_f32;
  const auto row = [&](size_t node) { return values.data() + node * dim; };
  const auto vec = [&](size_t node) { return std::span<const float>(row(node), dim); };
  float entry_self = dot(vec(entry), vec(entry));
  std::vector<LinkScores> window(std::min(kLinkWindow, n > first ? n - first : 0));

  for (size_t lo = first; lo < n; lo += kLinkWindow) {
    const size_t hi = std::min(n, lo + kLinkWindow);
    const size_t window_entry = entry;
    // Ahead of linking: similarities against the lists as they stand now. Lists of nodes
    // below lo only change during the sequential pass, so reading them here is safe.
    tbb::parallel_for(tbb::blocked_range<size_t>(lo, hi, 16), [&](const tbb::blocked_range<size_t>& r) {
      std::vector<const float*> rows;
      std::vector<float> sims;
      for (size_t i = r.begin(); i < r.end(); ++i) {
        LinkScores& scores = window[i - lo];
        const TopList& top = forward[i - first];
        rows.clear();
        rows.push_back(row(i));
        rows.push_back(row(window_entry));
        for (size_t k = 0; k < top.count; ++k) {
          const size_t j = top.nodes[k];
          const size_t count = j < lo ? links.counts[j] : 0;
          scores.member_count[k] = static_cast<uint8_t>(count);
          for (size_t m = 0; m < count; ++m) {
            const uint32_t member = links.of(j)[m];
            scores.members[k][m] = member;
            rows.push_back(row(member));
          }
        }
        sims.resize(rows.size());
        dot_rows(row(i), rows.data(), rows.size(), dim, sims.data());
        scores.self = sims[0];
        scores.window_entry = sims[1];
        size_t at = 2;
        for (size_t k = 0; k < top.count; ++k) {
          for (size_t m = 0; m < scores.member_count[k]; ++m) scores.sims[k][m] = sims[at++];
        }
      }
    });

    for (size_t i = lo; i < hi; ++i) {
      const TopList& top = forward[i - first];
      const LinkScores& scores = window[i - lo];
      std::copy(top.nodes.begin(), top.nodes.begin() + top.count, links.of(i));
      links.counts[i] = static_cast<uint8_t>(top.count);
      for (size_t k = 0; k < top.count; ++k) {
        const size_t j = top.nodes[k];
        uint32_t* list = links.of(j);
        if (links.counts[j] < kMaxNeighbors) {
          list[links.counts[j]++] = static_cast<uint32_t>(i);
          continue;
        }
        // The list overflows: of its 16 members and the new node, keep the 16 most similar to
        // the new node, stably.
        constexpr size_t kMembers = kMaxNeighbors + 1;
        std::array<uint32_t, kMembers> members;
        std::copy(list, list + kMaxNeighbors, members.begin());
        members[kMaxNeighbors] = static_cast<uint32_t>(i);
        std::array<uint32_t, kMembers> keys;
        std::array<const float*, kMembers> fresh_rows;
        std::array<uint32_t, kMembers> fresh_at;
        std::array<float, kMembers> fresh_sims;
        size_t fresh = 0;
        for (size_t m = 0; m < kMembers; ++m) {
          const uint32_t x = members[m];
          if (x == i) {
            keys[m] = key_of(scores.self);
            continue;
          }
          bool known = false;
          for (size_t p = 0; p < scores.member_count[k]; ++p) {
            if (scores.members[k][p] == x) {
              keys[m] = key_of(scores.sims[k][p]);
              known = true;
              break;
            }
          }
          if (!known) {  // joined the list inside this window
            fresh_rows[fresh] = row(x);
            fresh_at[fresh++] = static_cast<uint32_t>(m);
          }
        }
        if (fresh > 0) {
          dot_rows(row(i), fresh_rows.data(), fresh, dim, fresh_sims.data());
          for (size_t f = 0; f < fresh; ++f) keys[fresh_at[f]] = key_of(fresh_sims[f]);
        }
        std::array<uint32_t, kMembers> order;
        stable_order_descending(keys.data(), kMembers, order.data());
        for (size_t m = 0; m < kMaxNeighbors; ++m) list[m] = members[order[m]];
      }
      const float entry_sim = entry == window_entry ? scores.window_entry : dot(vec(i), vec(entry));
      if (entry_sim > entry_self) {
        entry = i;
        entry_self = scores.self;
      }
    }
  }
}

// Inserts nodes [first, size) of `graph`, whose arrays are sized for all its nodes and whose
// nodes below `first` (at least 1) are linked as a build left them.
void insert_nodes(HnswIndex& graph, size_t first) {
  const size_t n = graph.size();
  const std::vector<TopList> forward =
      forward_lists(graph.vector_values.data(), n, graph.dim, first);
  link_nodes(graph.vector_values, n, graph.dim, forward, first,
             Links{graph.link_slots, graph.link_counts}, graph.entry);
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
                                     std::vector<float> values, size_t dim) {
  const size_t n = ids.size();
  if (n == 0 || dim == 0 || values.size() / dim != n || values.size() % dim != 0) return std::nullopt;
  if (n > UINT32_MAX) return std::nullopt;  // node indices are stored as u32 in files

  HnswIndex graph;
  graph.dim = dim;
  graph.link_slots.assign(n * kMaxNeighbors, 0);
  graph.link_counts.assign(n, 0);
  size_t first = 1;  // first node still to insert; node 0 starts with no links as the entry
  if (previous != nullptr && is_prefix(*previous, ids, values, dim)) {
    std::copy(previous->link_slots.begin(), previous->link_slots.end(), graph.link_slots.begin());
    std::copy(previous->link_counts.begin(), previous->link_counts.end(), graph.link_counts.begin());
    graph.entry = previous->entry;
    first = previous->ids.size();
  }
  graph.ids = std::move(ids);
  graph.vector_values = std::move(values);
  insert_nodes(graph, first);
  return graph;
}

bool extend_graph(HnswIndex& graph, std::span<const uint64_t> ids, std::span<const float> values) {
  const size_t old = graph.size();
  const size_t dim = graph.dim;
  if (old == 0 || dim == 0 || !graph.arrays_fit() || graph.entry >= old) return false;
  if (values.size() / dim != ids.size() || values.size() % dim != 0) return false;
  if (ids.size() > UINT32_MAX - old) return false;  // node indices are stored as u32 in files
  if (ids.empty()) return true;

  const size_t n = old + ids.size();
  graph.ids.insert(graph.ids.end(), ids.begin(), ids.end());
  graph.vector_values.insert(graph.vector_values.end(), values.begin(), values.end());
  graph.link_slots.resize(n * kMaxNeighbors, 0);
  graph.link_counts.resize(n, 0);
  insert_nodes(graph, old);
  return true;
}

}  // namespace nyvalo::index::dense
