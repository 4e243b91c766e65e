// The single-layer proximity graph over dense vectors (dot-product similarity).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/candidate.h"
#include "base/result.h"
#include "index/dense/insert_memo.h"
#include "index/dense/nav_aid.h"
#include "index/dense/row_block.h"

namespace nyvalo::index::dense {

// Most out-links a node keeps: the base width of every graph built now (the start finder's
// levels above it keep kNavMaxLinks).
inline constexpr size_t kMaxNeighbors = 32;
// The base width of graphs read from files of the earlier layouts, which did not record it.
inline constexpr size_t kEarlierLayoutNeighbors = 16;
// Search breadth when NYVALO_HNSW_EF_SEARCH is unset or unusable.
inline constexpr size_t kDefaultEfSearch = 64;

// A proximity graph: node n is document ids[n]; its vector is the `dim` values at rows[n] and its
// out-links (node indices, at most `width`) are the first link_counts[n] slots of the n-th group
// of `width` in `link_slots` (unused slots hold 0). A build gives width kMaxNeighbors; a graph
// read from a file of an earlier layout keeps the 16 it was built with, and so do its extends.
// The rows lie in `row_blocks`, which the graph holds with whoever else reads them (the table's
// vector arena, other graphs over the same rows): a copy of a graph copies its links, not its
// vectors, and nobody writes a row a graph holds. A search without a fitting `nav` starts at
// `entry`. Each node is linked by a greedy search over the nodes before it, keeping a diverse set
// of what it found, and linked back from them (see graph_insert.h).
// Owns its ids and links; once built it only grows by `extend` (new nodes appended and inserted).
struct HnswIndex {
  size_t dim = 0;
  std::vector<uint64_t> ids;
  std::vector<const float*> rows;
  std::vector<std::shared_ptr<const RowBlock>> row_blocks;
  std::vector<uint32_t> link_slots;
  std::vector<uint8_t> link_counts;
  size_t width = kMaxNeighbors;  // link slots per node, 1 to kMaxNeighbors
  size_t entry = 0;
  // Where searches start (see nav_aid.h): derived by build, build_from, extend and the file
  // reader; a graph made otherwise (from_lists, by hand) has none and starts at `entry`.
  NavAid nav;
  // What the last insertion run knew of the lists, for the next extend (see insert_memo.h);
  // whatever changes the links or rows otherwise clears it.
  KeptInsertMemo insert_memo;

  // Inserts the nodes in input order; none when ids is empty, the lists differ in length,
  // the first vector is empty or any vector has another length.
  static std::optional<HnswIndex> build(std::vector<uint64_t> ids,
                                        std::vector<std::vector<float>> vectors);

  // The same build over rows stored back to back: `values` holds ids.size() rows of `dim`
  // values. None when ids is empty, dim is 0 or `values` has another length.
  static std::optional<HnswIndex> build(std::vector<uint64_t> ids, std::vector<float> values,
                                        size_t dim);
  // The same build over rows held elsewhere (rows.rows[k] is node k's row, dim values): the
  // graph refers to them and holds their blocks. None when ids is empty, dim is 0 or the row
  // count differs.
  static std::optional<HnswIndex> build(std::vector<uint64_t> ids, GraphRows rows, size_t dim);

  // A graph over (ids, vectors) of the quality of build(ids, vectors). When `previous` is a
  // graph of the width a build gives whose ids and vectors are an exact prefix of the input (bit
  // for bit), the insertion continues from it instead of starting over; otherwise this is a full
  // build. `previous` must be the output of a build
  // (held in memory or read back from a file this system wrote): its links are trusted.
  static std::optional<HnswIndex> build_from(const HnswIndex& previous,
                                             std::vector<uint64_t> ids,
                                             std::vector<std::vector<float>> vectors);
  static std::optional<HnswIndex> build_from(const HnswIndex& previous,
                                             std::vector<uint64_t> ids,
                                             std::vector<float> values, size_t dim);

  // Appends ids.size() nodes, rows of `dim` values back to back in `values`, and inserts only
  // them, at the cost of the new nodes' insertion; the graph answers as well as a build over
  // all its nodes would. This graph must be the output of a build or an
  // extend (its nodes are trusted, not compared). False, graph unchanged, when the graph is
  // empty, `values` has another length or the node count would pass 2^32-1.
  bool extend(std::span<const uint64_t> new_ids, std::span<const float> values);
  // The same with the new nodes' rows held elsewhere (one per id), referred to, not copied.
  bool extend(std::span<const uint64_t> new_ids, GraphRows new_rows);

  // Gives the graph `values` (size() rows of `dim` values back to back) as its rows, in one
  // block of its own; for graphs assembled from stored lists. The links are kept.
  void set_rows(std::vector<float> values);

  // A graph from per-node lists as they are (hand-made graphs, the reference build), of `width`
  // slots per node; none when the lists differ in length, a vector is not `dim` long, width is 0
  // or above kMaxNeighbors, or a node has more than `width` links.
  // Link values are not checked (see check_graph).
  static std::optional<HnswIndex> from_lists(size_t dim, std::vector<uint64_t> ids,
                                             const std::vector<std::vector<float>>& vectors,
                                             const std::vector<std::vector<size_t>>& neighbors,
                                             size_t entry, size_t width = kMaxNeighbors);

  // Best-first walk from the seeds `nav` finds (from `entry` without a fitting one) steered by the
  // construction's similarity to the query (simd/build_dot.h), expanding the best node reached
  // while it is among the best max(ef_search(), top_k) reached (see settling_walk in
  // graph_walk.h); at most top_k results: the best top_k it scored, with their exact dot products
  // (the row kernel's bits), best first by those. Empty for no nodes, top_k 0 or a query whose
  // length is not `dim`.
  core::CandidateSet search(std::span<const float> query, size_t top_k) const;
  // The same walk over the best max(ef_search(), breadth) reached; when that is fewer than
  // top_k, the answer is the best top_k of every node it scored. A caller that cuts the answer
  // to its first `breadth` entries asks for more only as spare candidates.
  core::CandidateSet search(std::span<const float> query, size_t top_k, size_t breadth) const;

  // The same walk with score(node index) as every node's score.
  core::CandidateSet search_with(size_t top_k, const std::function<float(size_t)>& score) const;

  size_t size() const { return ids.size(); }

  // Node n's vector and links; n must be below size() in a graph whose arrays have the sizes
  // above (a built graph, or one that passed check_graph).
  std::span<const float> vector(size_t node) const { return {rows[node], dim}; }
  std::span<const uint32_t> links(size_t node) const {
    return {link_slots.data() + node * width, std::min<size_t>(link_counts[node], width)};
  }
  // Asks for node n's link count and slots ahead of links(n), without waiting for them.
  void prefetch_links(size_t node) const {
    __builtin_prefetch(link_counts.data() + node);
    const uint32_t* slots = link_slots.data() + node * width;
    for (size_t at = 0; at < width; at += 16) __builtin_prefetch(slots + at);
  }

  // True when the arrays have the sizes of a graph of size() nodes and its width is one a graph
  // can have (nothing about link values).
  bool arrays_fit() const {
    const size_t n = ids.size();
    return width != 0 && width <= kMaxNeighbors && rows.size() == n && link_slots.size() == n * width &&
           link_counts.size() == n;
  }

  // Equal ids, vector values, width, links, entry and start finder (where the rows lie is not
  // compared).
  bool operator==(const HnswIndex& other) const;
};

// Search breadth from NYVALO_HNSW_EF_SEARCH, read at every call: unset or unparsable -> 64,
// 0 -> 1.
size_t ef_search();

// Asks for large pages under the graph's own vector rows and its link slots, which its walks read at
// random (see base/huge_pages.h); with `now`, the rows already in memory are regrouped at once.
// Changes no value.
void advise_large_pages(const HnswIndex& graph, bool now);

// Structural check of a graph not made by a build: arrays sized for its node count and width, at
// most `width` links per node, entry and every link below the node count. A graph that passes can be
// searched without reading outside it. An empty graph fails it (it has no entry).
Status check_graph(const HnswIndex& graph);

}  // namespace nyvalo::index::dense
