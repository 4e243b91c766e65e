// Graphs kept current incrementally (extended from the previous graph, shared between the table
// and DiskANN slots, kept when nothing changed) equal full rebuilds after any sequence of
// intake, replacement, stored rows, removal, restores and re-sharding.
#include <gtest/gtest.h>

#include <random>

#include "corpus_test_util.h"

namespace nyvalo::corpus_test {
namespace {

using index::dense::HnswIndex;

// Full builds of the segment graphs of `segments` shards over the documents' vectors.
std::map<uint32_t, HnswIndex> full_segment_graphs(const std::vector<index::DocEntry>& docs,
                                                  uint32_t segments) {
  std::map<uint32_t, HnswIndex> out;
  for (uint32_t s = 0; s < segments; ++s) {
    std::vector<index::DocEntry> part;
    for (const auto& entry : docs) {
      if (entry.first % segments == s) part.push_back(entry);
    }
    std::optional<HnswIndex> g = full_graph(part);
    if (g && g->size() >= index::kSegmentGraphMinNodes) out.emplace(s, std::move(*g));
  }
  return out;
}

void expect_graphs_match_full_builds(const CorpusStore& store, uint32_t segments,
                                     const std::string& trace) {
  const TableCorpus& t = *store.table("t");
  const std::vector<index::DocEntry> docs = store.all_documents("t");
  const std::optional<HnswIndex> full = full_graph(docs);
  ASSERT_EQ(t.hnsw.get() != nullptr, full.has_value()) << trace;
  if (full) {
    EXPECT_EQ(*t.hnsw.get(), *full) << trace;
  }
  EXPECT_EQ(t.diskann.get(), t.hnsw.get()) << trace;
  const std::map<uint32_t, HnswIndex> parts = full_segment_graphs(docs, segments);
  ASSERT_EQ(t.segment_hnsw.size(), parts.size()) << trace;
  for (const auto& [s, g] : parts) {
    ASSERT_TRUE(t.segment_hnsw.contains(s)) << trace;
    EXPECT_EQ(*t.segment_hnsw.at(s).graph, g) << trace << " segment " << s;
  }
}

TEST(CorpusGraphs, IncrementalGraphsEqualFullRebuilds) {
  for (uint32_t seed = 0; seed < 12; ++seed) {
    std::mt19937 rng(seed);
    CorpusStore store;
    store.ensure_table("t");
    uint32_t segments = 1 + rng() % 4;
    std::string trace = "seed " + std::to_string(seed) + ":";
    for (int step = 0; step < 40; ++step) {
      TableCorpus& t = *store.table("t");
      const uint32_t op = rng() % 10;
      if (op < 5) {
        IngestFlags flags;
        flags.defer_graphs = rng() % 4 == 0;
        const size_t n = rng() % 25;
        std::vector<IngestDoc> docs = vector_docs(rng, n, 3);
        for (IngestDoc& d : docs) {
          if (rng() % 6 == 0) d.vector.reset();
        }
        store.add_documents("t", std::move(docs), segments, flags);
        trace += " add" + std::to_string(n) + (flags.defer_graphs ? "d" : "");
      } else if (op == 5 && t.next_id > 0) {
        // Replace a document (same id, new vector or none).
        const uint64_t id = rng() % t.next_id;
        std::vector<IngestDoc> one = vector_docs(rng, 1, 3);
        if (rng() % 3 == 0) one[0].vector.reset();
        t.insert_at(id, std::move(one[0]), segments, {});
        trace += " replace" + std::to_string(id);
      } else if (op == 6) {
        const uint64_t id = t.next_id + rng() % 3;
        store.insert_stored("t", id, vector_docs(rng, 1, 3)[0], segments);
        trace += " stored" + std::to_string(id);
      } else if (op == 7 && t.next_id > 0) {
        std::vector<uint64_t> ids;
        for (int i = 0; i < 1 + static_cast<int>(rng() % 6); ++i) ids.push_back(rng() % t.next_id);
        store.remove_documents("t", ids);
        trace += " remove";
      } else if (op == 8) {
        // Restore a graph from elsewhere: the next rebuild must start over.
        std::mt19937 other(seed + 100);
        std::vector<uint64_t> ids = {};
        std::vector<std::vector<float>> vectors;
        for (uint64_t i = 0; i < 40; ++i) {
          ids.push_back(i);
          vectors.push_back(random_vector(other, 3));
        }
        store.restore_hnsw("t", *HnswIndex::build(ids, vectors));
        ids.resize(10);
        vectors.resize(10);
        store.restore_segment_hnsw("t", rng() % segments, *HnswIndex::build(ids, vectors));
        trace += " restore";
      } else {
        segments = 1 + rng() % 4;
        trace += " shards" + std::to_string(segments);
      }
      if (rng() % 2 == 0) {
        store.rebuild_hnsw("t");
        store.rebuild_diskann("t");
        store.rebuild_segment_hnsw("t", segments);
        expect_graphs_match_full_builds(store, segments, trace);
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

TEST(CorpusGraphs, AppendsExtendTheGraphInsteadOfRebuildingIt) {
  std::mt19937 rng(7);
  CorpusStore store;
  store.add_documents("t", vector_docs(rng, 40, 4), 2, {});
  const TableCorpus& t = *store.table("t");
  const HnswIndex before = *t.hnsw.get();
  store.add_documents("t", vector_docs(rng, 5, 4), 2, {});
  const HnswIndex& after = *t.hnsw.get();
  // The old nodes keep their order and the new ones follow.
  ASSERT_EQ(after.size(), 45u);
  EXPECT_TRUE(std::equal(before.ids.begin(), before.ids.end(), after.ids.begin()));
  EXPECT_EQ(after, *full_graph(store.all_documents("t")));
}

TEST(CorpusGraphs, RemovingDocumentsAGraphHasNotSeenKeepsItBehind) {
  std::mt19937 rng(8);
  CorpusStore store;
  store.add_documents("t", vector_docs(rng, 40, 4), 2, {});
  IngestFlags defer;
  defer.defer_graphs = true;
  store.add_documents("t", vector_docs(rng, 10, 4), 2, defer);  // ids 40..49, graphs behind
  const std::vector<uint64_t> gone{45};
  store.remove_documents("t", gone);
  store.rebuild_hnsw("t");
  store.rebuild_diskann("t");
  store.rebuild_segment_hnsw("t", 2);
  const TableCorpus& t = *store.table("t");
  EXPECT_EQ(t.hnsw.size(), 49u);
  EXPECT_EQ(*t.hnsw.get(), *full_graph(store.all_documents("t")));
  EXPECT_EQ(t.segment_hnsw.at(0).size() + t.segment_hnsw.at(1).size(), 49u);
}

// add_documents grows the graphs it holds in place; a graph shared by the table and DiskANN
// slots is copied before one of them alone is extended, so the other keeps what it had.
TEST(CorpusGraphs, ExtensionInPlaceAndSharedGraphsCopiedBeforeOneGrows) {
  std::mt19937 rng(21);
  CorpusStore store;
  store.add_documents("t", vector_docs(rng, 40, 4), 2, {});
  const TableCorpus& t = *store.table("t");
  const HnswIndex* table_graph = t.hnsw.get();
  const HnswIndex* segment_graph = t.segment_hnsw.at(1).get();
  store.add_documents("t", vector_docs(rng, 30, 4), 2, {});
  EXPECT_EQ(t.hnsw.get(), table_graph);
  EXPECT_EQ(t.diskann.get(), table_graph);
  // The segment graphs trail the adds; their rebuild extends them in place.
  EXPECT_EQ(t.segment_hnsw.at(1).size(), 20u);
  store.rebuild_segment_hnsw("t", 2);
  EXPECT_EQ(t.segment_hnsw.at(1).get(), segment_graph);
  expect_graphs_match_full_builds(store, 2, "extended in place");

  IngestFlags defer;
  defer.defer_graphs = true;
  store.add_documents("t", vector_docs(rng, 7, 4), 2, defer);
  const HnswIndex shared_before = *t.diskann.get();
  store.rebuild_hnsw("t");
  ASSERT_NE(t.hnsw.get(), t.diskann.get());
  EXPECT_EQ(*t.diskann.get(), shared_before);
  EXPECT_EQ(t.hnsw.size(), 77u);
  store.rebuild_diskann("t");
  store.rebuild_segment_hnsw("t", 2);
  expect_graphs_match_full_builds(store, 2, "after a lone table-graph rebuild");
}

// Graphs of an earlier checkpoint are taken only while their nodes are still exactly the rows'
// vectors up to their last id; the rebuild then extends them in place by the rows above, else it
// builds them again. Either way the graphs end as full builds.
TEST(CorpusGraphs, AdoptedCheckpointGraphsAreExtendedByTheRowsAbove) {
  struct Case {
    const char* name;
    int dropped_row;  // a row of the checkpoint no longer stored (-1: none)
    int changed_row;  // a row stored with another vector (-1: none)
    bool adopted;
  };
  const Case cases[] = {
      {"rows appended since", -1, -1, true},
      {"a row of the checkpoint gone", 6, -1, false},
      {"a vector changed", -1, 6, false},
  };
  std::mt19937 rng(41);
  const std::vector<IngestDoc> docs = vector_docs(rng, 52, 4);
  CorpusStore checkpoint;
  checkpoint.add_documents("t", std::vector<IngestDoc>(docs.begin(), docs.begin() + 40), 2, {});
  checkpoint.rebuild_segment_hnsw("t", 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CorpusStore store;
    for (uint64_t id = 0; id < docs.size(); ++id) {
      if (static_cast<int>(id) == c.dropped_row) continue;
      IngestDoc row = docs[id];
      if (static_cast<int>(id) == c.changed_row) (*row.vector)[0] += 1.0f;
      store.insert_stored("t", id, std::move(row), 2);
    }
    TableCorpus& t = *store.table("t");
    t.adopt_graph(std::nullopt, *checkpoint.hnsw_snapshot("t"));
    for (auto& [s, graph] : checkpoint.segment_hnsw_snapshot("t")) t.adopt_graph(s, std::move(graph));
    EXPECT_EQ(t.hnsw.get() != nullptr, c.adopted);
    EXPECT_EQ(t.segment_hnsw.contains(0), c.adopted);  // row 6 lies in segment 0
    const HnswIndex* table_graph = t.hnsw.get();
    store.rebuild_hnsw("t");
    store.rebuild_diskann("t");
    store.rebuild_segment_hnsw("t", 2);
    if (c.adopted) {
      EXPECT_EQ(t.hnsw.get(), table_graph);
      EXPECT_EQ(t.hnsw.size(), docs.size());
    }
    expect_graphs_match_full_builds(store, 2, c.name);
  }
}

// The graphs refer to the arena's rows instead of holding copies, and answer exactly as graphs
// built from copies of the same vectors. A graph a reader still holds keeps its rows' values, and
// so its answers, while the table overwrites, removes and appends vectors.
TEST(CorpusGraphs, GraphsReadTheArenaRowsAndKeepThemWhileTheTableChanges) {
  std::mt19937 rng(33);
  CorpusStore store;
  std::vector<IngestDoc> docs;
  for (size_t k = 0; k < 600; ++k) docs.push_back(doc("d", random_vector(rng, 16)));
  store.add_documents("t", std::move(docs), 4, {});
  store.rebuild_segment_hnsw("t", 4);
  TableCorpus& t = *store.table("t");
  ASSERT_EQ(t.segment_hnsw.size(), 4u);
  const auto reads_arena = [&](const HnswIndex& g) {
    for (size_t n = 0; n < g.size(); ++n) {
      if (g.rows[n] != t.arena.row_data(t.docs.at(g.ids[n]).row)) return false;
    }
    return true;
  };
  EXPECT_TRUE(reads_arena(*t.hnsw.get()));
  for (const auto& [s, slot] : t.segment_hnsw) EXPECT_TRUE(reads_arena(*slot.graph)) << s;

  std::vector<std::vector<float>> queries;
  for (int q = 0; q < 20; ++q) queries.push_back(random_vector(rng, 16));
  const std::optional<HnswIndex> copied = full_graph(store.all_documents("t"));
  ASSERT_TRUE(copied);
  std::vector<core::CandidateSet> answers;
  for (const auto& query : queries) {
    answers.push_back(t.hnsw.get()->search(query, 10));
    EXPECT_EQ(answers.back(), copied->search(query, 10));
  }

  // A reader's hold on the graphs; then every kind of change to the rows they read.
  const std::shared_ptr<const HnswIndex> held = t.hnsw.graph;
  const std::shared_ptr<const HnswIndex> held_segment = t.segment_hnsw.at(1).graph;
  const std::vector<core::CandidateSet> segment_answers = [&] {
    std::vector<core::CandidateSet> out;
    for (const auto& query : queries) out.push_back(held_segment->search(query, 10));
    return out;
  }();
  for (uint64_t id : {5, 77, 301}) t.insert_at(id, doc("new", random_vector(rng, 16)), 4, {});
  const std::vector<uint64_t> gone = {0, 9, 598, 599};
  store.remove_documents("t", gone);
  std::vector<IngestDoc> more;
  for (size_t k = 0; k < 30; ++k) more.push_back(doc("more", random_vector(rng, 16)));
  store.add_documents("t", std::move(more), 4, {});
  store.rebuild_segment_hnsw("t", 4);
  ASSERT_NE(t.hnsw.get(), held.get());
  for (size_t q = 0; q < queries.size(); ++q) {
    EXPECT_EQ(held->search(queries[q], 10), answers[q]) << q;
    EXPECT_EQ(held_segment->search(queries[q], 10), segment_answers[q]) << q;
  }
  EXPECT_EQ(*held, *copied);
  expect_graphs_match_full_builds(store, 4, "after changes under held graphs");
}

// Deferred shard graphs wait through checkpoints (catch_up_segment_hnsw), appends and removals
// while the table graph holds every vector; once it does not, the catch-up builds each shard's
// graph over all of that shard's vectors, as a full build does.
TEST(CorpusGraphs, DeferredShardGraphsWaitWhileTheTableGraphHoldsEveryVector) {
  std::mt19937 rng(46);
  CorpusStore store;
  IngestFlags first;
  first.defer_segment_graphs = true;
  store.add_documents("t", vector_docs(rng, 64, 4), 4, first);
  const TableCorpus& t = *store.table("t");
  ASSERT_TRUE(t.segment_graphs_wait(4));

  store.catch_up_segment_hnsw("t", 4);
  store.add_documents("t", vector_docs(rng, 20, 4), 4, {});
  const std::vector<uint64_t> gone{3, 70};
  store.remove_documents("t", gone);
  store.catch_up_segment_hnsw("t", 4);
  EXPECT_TRUE(t.segment_hnsw.empty());
  EXPECT_TRUE(t.segment_graphs_wait(4));
  EXPECT_TRUE(store.has_segment_hnsw("t"));
  EXPECT_FALSE(t.segment_graphs_wait(2)) << "graphs of another shard count do not wait";

  IngestFlags bulk;
  bulk.defer_graphs = true;
  store.add_documents("t", vector_docs(rng, 10, 4), 4, bulk);  // the table graph falls behind
  EXPECT_FALSE(t.segment_graphs_wait(4));
  store.catch_up_segment_hnsw("t", 4);
  store.table("t")->rebuild_table_graphs();
  expect_graphs_match_full_builds(store, 4, "after the table graph fell behind");
}

// A table read back without shard graphs defers them only while its table graph holds every
// vector and every shard holds enough vectors for a graph.
TEST(CorpusGraphs, ShardGraphsOfATableReadBackAreDeferredOnlyBesideACurrentTableGraph) {
  struct Case {
    const char* name;
    size_t rows;
    bool table_graph;
    bool deferred;
  };
  for (const Case& c : {Case{"current table graph", 64, true, true}, Case{"no table graph", 64, false, false},
                        Case{"a shard too small for a graph", 28, true, false}}) {
    std::mt19937 rng(5);
    CorpusStore store;
    std::vector<IngestDoc> docs = vector_docs(rng, c.rows, 4);
    for (uint64_t id = 0; id < docs.size(); ++id) store.insert_stored("t", id, std::move(docs[id]), 4);
    if (c.table_graph) store.rebuild_hnsw("t");
    EXPECT_EQ(store.defer_segment_hnsw("t", 4), c.deferred) << c.name;
    EXPECT_EQ(store.table("t")->segment_graphs_wait(4), c.deferred) << c.name;
    EXPECT_EQ(store.has_segment_hnsw("t"), c.deferred) << c.name;
  }
}

// Shard graphs built while the table was too small for a table graph are let go, once it holds
// every vector, by an add asked to defer them, instead of being extended by every later row; a
// rebuild then gives the graphs the extension would have. Adds not asked keep them.
TEST(CorpusGraphs, AnAddDeferringShardGraphsLetsGoThoseBuiltBeforeTheTableGraph) {
  for (const bool defer : {true, false}) {
    std::mt19937 rng(12);
    CorpusStore store;
    IngestFlags flags;
    flags.defer_segment_graphs = defer;
    store.add_documents("t", vector_docs(rng, 24, 4), 2, flags);  // shard graphs, no table graph
    const TableCorpus& t = *store.table("t");
    ASSERT_EQ(t.segment_hnsw.size(), 2u);
    ASSERT_EQ(t.hnsw.get(), nullptr);
    store.add_documents("t", vector_docs(rng, 30, 4), 2, flags);
    store.catch_up_segment_hnsw("t", 2);
    EXPECT_EQ(t.segment_hnsw.empty(), defer) << defer;
    EXPECT_EQ(t.segment_graphs_wait(2), defer) << defer;
    EXPECT_TRUE(store.has_segment_hnsw("t"));
    store.rebuild_segment_hnsw("t", 2);
    expect_graphs_match_full_builds(store, 2, defer ? "rebuilt after they were let go" : "extended");
  }
}

}  // namespace
}  // namespace nyvalo::corpus_test
