// Graph construction: each new node is linked by a bounded greedy search over the graph built so
// far, keeps a diverse set of the nodes found, and is linked back from them; several nodes are
// inserted at once on the work pool.
#pragma once

#include <cstddef>

#include "index/dense/hnsw_index.h"

namespace nyvalo::index::dense {

// Candidates the search of a node being inserted keeps (its construction breadth). Measured on
// 100k vectors of 384 values against 100: tight clusters reach at a search breadth of 48 the
// recall they had at 96, and exact copies at 64 the recall they had at 96, for 1.3 to 2.2 times
// the build's processor time (the most on near-copy groups, which keep twice the links and are
// at full recall either way).
inline constexpr size_t kBuildBreadth = 200;
// The first nodes are the graph's hubs: a sample of the vectors (those that came first) that
// keeps links among itself, so that a walk from the entry (one of them) can cross between
// regions of the space that no ordinary node links across.
inline constexpr size_t kHubs = 128;

// Links nodes [first, graph.size()) into `graph`, whose arrays are sized for all its nodes and
// whose nodes below `first` are linked as a build left them (first 0: nothing is linked yet).
// A node whose vector holds a NaN or an infinity gets no links and is linked from nowhere.
// Afterwards every other node is reachable from the entry: the usable node among the first 128
// (the graph's hubs, which keep links among themselves) nearest the mean of their vectors, so
// extends past them keep it. With one thread the result depends only on the input; with more,
// on the order in which the threads meet. Nodes below the first 1024 are inserted one at a
// time, so a graph of fewer nodes grown by several calls is the graph one call gives, unless an
// earlier call had to repair reachability.
void insert_nodes(HnswIndex& graph, size_t first);

}  // namespace nyvalo::index::dense
