#include "index/dense/hnsw_index.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/env_number.h"
#include "base/huge_pages.h"
#include "index/dense/hnsw_build.h"
#include "index/dense/graph_walk.h"
#include "index/dense/score_key.h"
#include "simd/dispatch.h"

namespace nyvalo::index::dense {

namespace {

// The nodes a walk found as the graph's ids and their scores, in the order given.
core::CandidateSet answer_of(const HnswIndex& graph, const std::vector<WalkEntry>& found) {
  core::CandidateSet out = core::CandidateSet::with_capacity(found.size());
  for (const WalkEntry& e : found) out.push(graph.ids[e.node], e.score);
  return out;
}

// Most entries an answer's rescoring orders by insertion (a search's usual answer is a few dozen).
constexpr size_t kInsertionSorted = 64;

// Scores `found` (as a walk answers them) again by the exact row kernel, the bits every other
// exact score of a row has, and orders them best first by those scores (NaN last), the earlier
// in `found` first among equal scores. The walk scored each of them a moment before, so their
// rows are read as they are, without asking for them ahead.
void exact_row_scores(const HnswIndex& graph, const float* query, std::vector<WalkEntry>& found) {
  const simd::DotF32RowsFn dot_rows = simd::dispatch_table().dot_f32_rows;
  constexpr size_t kChunk = 64;
  const float* rows[kChunk];
  float scores[kChunk];
  for (size_t first = 0; first < found.size(); first += kChunk) {
    const size_t count = std::min(kChunk, found.size() - first);
    for (size_t k = 0; k < count; ++k) rows[k] = graph.rows[found[first + k].node];
    dot_rows(query, static_cast<const float* const*>(rows), count, graph.dim, static_cast<float*>(scores));
    for (size_t k = 0; k < count; ++k) {
      found[first + k].score = scores[k];
      found[first + k].key = descending_key(scores[k]);
    }
  }
  const auto by_key = [](const WalkEntry& a, const WalkEntry& b) { return a.key > b.key; };
  if (found.size() > kInsertionSorted) {
    std::stable_sort(found.begin(), found.end(), by_key);
    return;
  }
  // The walk ordered them by nearly the same scores, so an insertion sort moves few of them (and,
  // unlike std::stable_sort, needs no buffer); it keeps equal keys in order as well.
  for (size_t i = 1; i < found.size(); ++i) {
    const WalkEntry entry = found[i];
    size_t at = i;
    for (; at > 0 && by_key(entry, found[at - 1]); --at) found[at] = found[at - 1];
    found[at] = entry;
  }
}

// Rows of nested vectors copied back to back (in parallel: the copy is bound by memory); each
// row is released once copied.
std::vector<float> flatten(std::vector<std::vector<float>>& rows, size_t dim) {
  std::vector<float> values(rows.size() * dim);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, rows.size(), 1024), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t k = r.begin(); k < r.end(); ++k) {
      std::copy(rows[k].begin(), rows[k].end(), values.begin() + static_cast<std::ptrdiff_t>(k * dim));
      std::vector<float>().swap(rows[k]);
    }
  });
  return values;
}

// True when `values` floats are `count` rows of `dim` values.
bool fits_rows(size_t count, size_t values, size_t dim) {
  return dim != 0 && values % dim == 0 && values / dim == count;
}

// The built graph with its start finder, its rows on large pages. A full build regroups its rows
// at once (a small cost beside the build's); a continued one, which may add only a few nodes,
// leaves that to the system.
std::optional<HnswIndex> with_nav(std::optional<HnswIndex> graph, bool full_build) {
  if (graph) {
    graph->nav = build_nav_aid(*graph);
    advise_large_pages(*graph, full_build);
  }
  return graph;
}

}  // namespace

size_t ef_search() {
  const std::optional<uint64_t> value = base::env_u64("NYVALO_HNSW_EF_SEARCH");
  if (!value) return kDefaultEfSearch;
  if (*value == 0) return 1;
  return static_cast<size_t>(*value);
}

std::optional<HnswIndex> HnswIndex::build(std::vector<uint64_t> ids,
                                          std::vector<std::vector<float>> vectors) {
  if (!buildable(ids, vectors)) return std::nullopt;
  const size_t dim = vectors.front().size();
  return with_nav(build_graph(nullptr, std::move(ids), GraphRows::contiguous(flatten(vectors, dim), dim), dim), true);
}

std::optional<HnswIndex> HnswIndex::build(std::vector<uint64_t> ids, std::vector<float> values,
                                          size_t dim) {
  if (!fits_rows(ids.size(), values.size(), dim)) return std::nullopt;
  return with_nav(build_graph(nullptr, std::move(ids), GraphRows::contiguous(std::move(values), dim), dim), true);
}

std::optional<HnswIndex> HnswIndex::build(std::vector<uint64_t> ids, GraphRows rows, size_t dim) {
  return with_nav(build_graph(nullptr, std::move(ids), std::move(rows), dim), true);
}

std::optional<HnswIndex> HnswIndex::build_from(const HnswIndex& previous,
                                               std::vector<uint64_t> ids,
                                               std::vector<std::vector<float>> vectors) {
  if (!buildable(ids, vectors)) return std::nullopt;
  const size_t dim = vectors.front().size();
  return with_nav(build_graph(&previous, std::move(ids), GraphRows::contiguous(flatten(vectors, dim), dim), dim), false);
}

std::optional<HnswIndex> HnswIndex::build_from(const HnswIndex& previous,
                                               std::vector<uint64_t> ids,
                                               std::vector<float> values, size_t dim) {
  if (!fits_rows(ids.size(), values.size(), dim)) return std::nullopt;
  return with_nav(build_graph(&previous, std::move(ids), GraphRows::contiguous(std::move(values), dim), dim), false);
}

bool HnswIndex::extend(std::span<const uint64_t> new_ids, std::span<const float> values) {
  if (!fits_rows(new_ids.size(), values.size(), dim)) return false;
  return extend(new_ids, GraphRows::contiguous(std::vector<float>(values.begin(), values.end()), dim));
}

bool HnswIndex::extend(std::span<const uint64_t> new_ids, GraphRows new_rows) {
  if (!extend_graph(*this, new_ids, std::move(new_rows))) return false;
  extend_nav_aid(nav, *this);  // the graph's link storage, when it grew, was placed on large pages
  return true;
}

void HnswIndex::set_rows(std::vector<float> values) {
  std::shared_ptr<const RowBlock> block = RowBlock::adopt(std::move(values));
  // Only the rows the values hold completely (a graph of another length fails check_graph).
  const size_t n = dim == 0 ? ids.size() : std::min(ids.size(), block->capacity() / dim);
  rows.resize(n);
  for (size_t node = 0; node < n; ++node) rows[node] = block->data() + node * dim;
  row_blocks.assign(1, std::move(block));
  insert_memo.clear();  // which rows are finite may have changed
}

bool HnswIndex::operator==(const HnswIndex& other) const {
  if (dim != other.dim || ids != other.ids || rows.size() != other.rows.size() || width != other.width ||
      link_slots != other.link_slots || link_counts != other.link_counts || entry != other.entry || !(nav == other.nav)) {
    return false;
  }
  for (size_t node = 0; node < rows.size(); ++node) {
    if (rows[node] == other.rows[node]) continue;
    if (!std::ranges::equal(vector(node), other.vector(node))) return false;
  }
  return true;
}

std::optional<HnswIndex> HnswIndex::from_lists(size_t dim, std::vector<uint64_t> ids,
                                               const std::vector<std::vector<float>>& vectors,
                                               const std::vector<std::vector<size_t>>& neighbors,
                                               size_t entry, size_t width) {
  const size_t n = ids.size();
  if (vectors.size() != n || neighbors.size() != n || width == 0 || width > kMaxNeighbors) return std::nullopt;
  HnswIndex graph;
  graph.dim = dim;
  graph.width = width;
  graph.ids = std::move(ids);
  std::vector<float> values;
  values.reserve(n * dim);
  graph.link_slots.assign(n * width, 0);
  graph.link_counts.assign(n, 0);
  graph.entry = entry;
  for (size_t node = 0; node < n; ++node) {
    if (vectors[node].size() != dim || neighbors[node].size() > width) return std::nullopt;
    values.insert(values.end(), vectors[node].begin(), vectors[node].end());
    for (size_t k = 0; k < neighbors[node].size(); ++k) {
      if (neighbors[node][k] > UINT32_MAX) return std::nullopt;
      graph.link_slots[node * width + k] = static_cast<uint32_t>(neighbors[node][k]);
    }
    graph.link_counts[node] = static_cast<uint8_t>(neighbors[node].size());
  }
  graph.set_rows(std::move(values));
  return graph;
}

core::CandidateSet HnswIndex::search(std::span<const float> query, size_t top_k) const {
  return search(query, top_k, top_k);
}

core::CandidateSet HnswIndex::search(std::span<const float> query, size_t top_k, size_t breadth) const {
  // A graph whose arrays do not fit its node count (one that skipped its structural check) is
  // never read: the walk reads every reached node's row.
  if (query.size() != dim || !arrays_fit()) return {};
  std::vector<WalkEntry> found = best_first_walk(*this, top_k, breadth, RowScorer{*this, query.data()});
  exact_row_scores(*this, query.data(), found);
  return answer_of(*this, found);
}

core::CandidateSet HnswIndex::search_with(size_t top_k,
                                          const std::function<float(size_t)>& score) const {
  return answer_of(*this, best_first_walk(*this, top_k, top_k, [&](const uint32_t* nodes, size_t count, float* out) {
                     for (size_t k = 0; k < count; ++k) out[k] = score(nodes[k]);
                   }));
}

void advise_large_pages(const HnswIndex& graph, bool now) {
  for (const std::shared_ptr<const RowBlock>& block : graph.row_blocks) block->advise_large_pages(now);
  base::advise_huge_pages(graph.link_slots.data(), graph.link_slots.size() * sizeof(uint32_t), now);
}

Status check_graph(const HnswIndex& graph) {
  const size_t n = graph.ids.size();
  if (!graph.arrays_fit()) {
    if (graph.width == 0 || graph.width > kMaxNeighbors) {
      return Err("graph of " + std::to_string(graph.width) + " link slots per node");
    }
    return Err("graph lists differ in length: " + std::to_string(n) + " ids, " +
               std::to_string(graph.rows.size()) + " vectors, " + std::to_string(graph.link_counts.size()) +
               " neighbour lists");
  }
  if (graph.entry >= n) return Err("graph entry " + std::to_string(graph.entry) + " out of range");
  for (size_t node = 0; node < n; ++node) {
    if (graph.link_counts[node] > graph.width) {
      return Err("graph node " + std::to_string(node) + " has more than " + std::to_string(graph.width) +
                 " neighbours");
    }
    for (uint32_t x : graph.links(node)) {
      if (x >= n) {
        return Err("graph neighbour " + std::to_string(x) + " of node " + std::to_string(node) +
                   " out of range");
      }
    }
  }
  return {};
}

}  // namespace nyvalo::index::dense
