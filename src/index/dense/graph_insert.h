// Graph construction: each new node is linked by a bounded greedy search over the graph built so
// far, keeps a diverse set of the nodes found, and is linked back from them; several nodes are
// inserted at once on the work pool.
#pragma once

#include <cstddef>

#include "index/dense/hnsw_index.h"

namespace nyvalo::index::dense {

// Candidates the search of a node being inserted keeps (its construction breadth). Measured on
// 100k vectors of 384 values at the default search breadth: 100 holds tight clusters at recall
// 0.980-0.989 and exact copies at 0.929-0.958, with 0.9-1.3% of the nodes on tight clusters not
// the top hit of their own vector. 140 raises them to 0.990-0.992 and 0.961-0.964 with 0.6-0.7%,
// and 200 to about the same, but 140 already takes a fifth to a third off the rate of hybrid adds
// of 1,000 rows, and 200 takes 1.1 to 1.6 times the build's processor time of 140. (Measured
// before nodes in few lists got more, the nodes were taken in input order and the hubs linked
// to outposts: at 100 tight clusters now reach 0.986 with 0.4% of the nodes not their own top
// hit, exact copies 0.965 with under 0.05%, on 20,000 sampled.)
inline constexpr size_t kBuildBreadth = 100;
// The first nodes are the graph's hubs: a sample of the vectors (those that came first) that
// keeps links among itself, so that a walk from the entry (one of them) can cross between
// regions of the space that no ordinary node links across.
inline constexpr size_t kHubs = 128;

// Links nodes [first, graph.size()) into `graph`, whose arrays are sized for all its nodes and
// whose nodes below `first` are linked as a build left them (first 0: nothing is linked yet).
// A node whose vector holds a NaN or an infinity gets no links and is linked from nowhere; a
// new node that its neighbours' full lists all leave out is added to lists with room among the
// nodes its search found. After the insertions, each new node in few lists that the list of its
// nearest link leaves out is put into it, and the hubs link to outposts: a sample of the new
// nodes in regions none of the hubs lies in.
// Afterwards every other node is reachable from the entry: the usable node among the first 128
// (the graph's hubs, which keep links among themselves) nearest the mean of their vectors, so
// extends past them keep it. With one thread the result depends only on the input; with more,
// on the order in which the threads meet. Nodes below the first 1024 are inserted one at a
// time, so a graph of fewer nodes grown by several calls is the graph one call gives, unless an
// earlier call had to repair reachability.
void insert_nodes(HnswIndex& graph, size_t first);

}  // namespace nyvalo::index::dense
