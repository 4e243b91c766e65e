// The corpus store: intake, reads, the rebuild/restore/snapshot family, query expansion and the
// services for the engine (reserved ids, removal, document views, last segment count).
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <random>

#include "corpus_test_util.h"
#include "index/sparse/tokenizer.h"

namespace nyvalo::corpus_test {
namespace {

using index::dense::HnswIndex;

constexpr uint64_t kMaxId = std::numeric_limits<uint64_t>::max();

std::vector<uint64_t> ids_of(const std::vector<index::DocEntry>& docs) {
  std::vector<uint64_t> out;
  for (const auto& [id, d] : docs) out.push_back(id);
  return out;
}

TEST(CorpusIntake, IdsLinksAndSegments) {
  CorpusStore store;
  std::vector<IngestDoc> docs;
  for (int i = 0; i < 3; ++i) docs.push_back(doc("text " + std::to_string(i)));
  EXPECT_EQ(store.add_documents("t", std::move(docs), 4, {}), 3u);
  const TableCorpus& t = *store.table("t");
  EXPECT_EQ(t.next_id, 3u);
  EXPECT_EQ(t.links.pairs(), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 1}, {1, 0}, {1, 2}, {2, 1}}));
  EXPECT_EQ(t.bm25.doc_count, 3u);

  std::vector<IngestDoc> more;
  for (int i = 0; i < 4; ++i) more.push_back(doc("x"));
  IngestFlags bulk = IngestFlags::all();
  store.add_documents("t", std::move(more), 4, bulk);
  EXPECT_EQ(store.table("t")->docs.at(6).segment, 2u);
  EXPECT_EQ(store.table("t")->links.pairs().size(), 4u);  // skip_graph_edges
  EXPECT_EQ(store.table("t")->bm25.doc_count, 3u);  // skip_bm25

  // The next linked batch starts at the id after the skipped ones and links it to the one before.
  std::vector<IngestDoc> linked;
  for (int i = 0; i < 2; ++i) linked.push_back(doc("y"));
  store.add_documents("t", std::move(linked), 4, {});
  const TableCorpus& after = *store.table("t");
  const std::vector<std::pair<uint64_t, uint64_t>> pairs = after.links.pairs();
  EXPECT_EQ(std::vector(pairs.begin() + 4, pairs.end()),
            (std::vector<std::pair<uint64_t, uint64_t>>{{6, 7}, {7, 6}, {7, 8}, {8, 7}}));
  const auto links_of = [&](uint64_t id) {
    uint64_t out[2];
    return std::vector<uint64_t>(out, out + after.links.links_of(id, out));
  };
  EXPECT_EQ(links_of(1), (std::vector<uint64_t>{0, 2}));
  EXPECT_EQ(links_of(6), (std::vector<uint64_t>{7}));
  EXPECT_EQ(links_of(7), (std::vector<uint64_t>{6, 8}));
  EXPECT_EQ(links_of(8), (std::vector<uint64_t>{7}));
  EXPECT_TRUE(links_of(5).empty());

  // insert_stored indexes nothing and links nothing.
  store.insert_stored("fresh", 10, doc("alpha beta"), 1);
  const TableCorpus& fresh = *store.table("fresh");
  EXPECT_EQ(fresh.next_id, 11u);
  EXPECT_TRUE(fresh.bm25.terms.empty());
  EXPECT_TRUE(fresh.links.empty());
}

// Rows read back from disk arrive out of id order and are linked to the stored id before them,
// from the table's ids or from the sorted ids a loader hands over; ids that are not all of the
// table's are not taken.
TEST(CorpusIntake, StoredRowsAreLinkedToTheStoredIdBeforeThem) {
  const std::vector<uint64_t> sorted = {1, 2, 3, 5, 7, 8};
  const std::vector<uint64_t> partial = {1, 2};
  for (const std::vector<uint64_t>* given : {static_cast<const std::vector<uint64_t>*>(nullptr), &sorted, &partial}) {
    CorpusStore store;
    for (const uint64_t id : {5, 8, 1, 3, 2, 7}) store.insert_stored("t", id, doc("x"), 1);
    store.link_stored_neighbours("t", given ? std::span<const uint64_t>(*given) : std::span<const uint64_t>());
    EXPECT_EQ(store.table("t")->links.pairs(),
              (std::vector<std::pair<uint64_t, uint64_t>>{{1, 2}, {2, 1}, {2, 3}, {3, 2}, {7, 8}, {8, 7}}));
  }
}

// The fields of a map by name (maps keyed with different hashes do not compare).
std::vector<std::pair<std::string, std::string>> sorted_fields(const index::Metadata& metadata) {
  std::vector<std::pair<std::string, std::string>> out(metadata.begin(), metadata.end());
  std::sort(out.begin(), out.end());
  return out;
}

// A table filled by insert_stored_rows must be the table insert_stored gives row by row: the
// same documents, vector rows in row order, column slots, counters and epochs.
void expect_same_tables(const TableCorpus& a, const TableCorpus& b) {
  EXPECT_EQ(a.next_id, b.next_id);
  EXPECT_EQ(a.vector_dim, b.vector_dim);
  EXPECT_EQ(a.uniform_segment_count, b.uniform_segment_count);
  EXPECT_EQ(a.vector_epoch, b.vector_epoch);
  EXPECT_EQ(a.break_epoch, b.break_epoch);
  EXPECT_EQ(a.sparse_doc_count, b.sparse_doc_count);
  EXPECT_EQ(a.other_vector_ids, b.other_vector_ids);
  EXPECT_EQ(a.arena.ids, b.arena.ids);
  EXPECT_EQ(a.arena.segments, b.arena.segments);
  for (size_t r = 0; r < a.arena.size() && r < b.arena.size(); ++r) {
    EXPECT_TRUE(std::ranges::equal(a.arena.row(r), b.arena.row(r))) << "row " << r;
  }
  EXPECT_EQ(a.columns.built, b.columns.built);
  EXPECT_EQ(a.columns.ascending, b.columns.ascending);
  EXPECT_EQ(a.columns.every_field, b.columns.every_field);
  EXPECT_EQ(a.columns.ids, b.columns.ids);
  EXPECT_EQ(a.columns.live, b.columns.live);
  ASSERT_EQ(a.columns.columns.size(), b.columns.columns.size());
  for (const auto& [field, column] : a.columns.columns) {
    ASSERT_TRUE(b.columns.columns.contains(field)) << field;
    const index::TextColumn& other = *b.columns.columns.at(field);
    EXPECT_EQ(column->rows, other.rows) << field;
    ASSERT_EQ(column->size(), other.size()) << field;
    for (uint32_t c = 1; c <= column->size(); ++c) EXPECT_EQ(column->value(c), other.value(c)) << field;
  }
  ASSERT_EQ(a.docs.size(), b.docs.size());
  for (const auto& [id, d] : a.docs) {
    ASSERT_TRUE(b.docs.contains(id)) << id;
    const index::StoredDoc& e = b.docs.at(id);
    EXPECT_EQ(d.text, e.text) << id;
    EXPECT_EQ(sorted_fields(a.metadata_of(d)), sorted_fields(b.metadata_of(e))) << id;
    EXPECT_EQ(d.sparse(), e.sparse()) << id;
    EXPECT_TRUE(std::ranges::equal(d.other_vector(), e.other_vector())) << id;
    EXPECT_EQ(d.row, e.row) << id;
    EXPECT_EQ(d.column_slot, e.column_slot) << id;
    EXPECT_EQ(d.segment, e.segment) << id;
  }
}

TEST(CorpusIntake, RowsStoredAtOnceEqualRowsStoredOneByOne) {
  struct Case {
    const char* name;
    size_t rows;
    size_t dim;           // 0: no vectors
    bool sparse_weights;  // every fifth row carries learned-sparse weights
  };
  const Case cases[] = {
      {"text only, ids out of order", 300, 0, false},
      {"vectors, none and another length mixed in", 500, 4, true},
      {"many buckets", 5000, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(7);
    std::vector<uint64_t> ids;
    for (size_t i = 0; i < c.rows; ++i) ids.push_back(i * 3 + (i % 2));
    ids.push_back(kMaxId - 1);  // the highest id a row may take
    std::shuffle(ids.begin(), ids.end(), rng);
    std::vector<IngestDoc> docs;
    std::vector<std::vector<float>> vectors;
    for (size_t i = 0; i < ids.size(); ++i) {
      std::vector<std::pair<std::string, std::string>> fields;
      if (i % 3 == 0) fields.emplace_back("kind", "k" + std::to_string(i % 7));
      if (i % 11 == 0) fields.emplace_back("rare", "r");
      IngestDoc d = doc("row " + std::to_string(ids[i]) + " words", std::nullopt, fields);
      if (c.sparse_weights && i % 5 == 0) d.sparse = index::sparse::SparseWeightMap{{"w", 0.5f + i}};
      docs.push_back(std::move(d));
      // The first row with a vector fixes the length: later rows of another length go apart.
      const size_t dim = c.dim == 0 || i % 4 == 1 ? 0 : (i % 13 == 12 ? c.dim + 2 : c.dim);
      vectors.push_back(random_vector(rng, dim));
    }

    CorpusStore one_by_one;
    for (size_t i = 0; i < ids.size(); ++i) one_by_one.insert_stored("t", ids[i], docs[i], 4, vectors[i]);
    CorpusStore at_once;
    std::vector<std::span<const float>> spans(vectors.begin(), vectors.end());
    std::vector<size_t> taken;
    ASSERT_TRUE(at_once.ensure_table("t").insert_stored_rows(ids, spans, 4, [&](size_t i) {
      taken.push_back(i);
      return docs[i];
    }));
    std::ranges::sort(taken);
    EXPECT_EQ(taken.size(), ids.size());
    EXPECT_EQ(std::ranges::adjacent_find(taken), taken.end());  // each row taken once
    expect_same_tables(*at_once.table("t"), *one_by_one.table("t"));

    // The same with the metadata handed over as columns, in runs of uneven length.
    std::vector<index::ColumnRun> runs(3);
    for (size_t i = 0; i < ids.size(); ++i) {
      index::ColumnRun& run = runs[i < 7 ? 0 : (i < ids.size() / 2 ? 1 : 2)];
      for (const auto& [field, value] : docs[i].metadata) run.add(field, value);
      run.end_row();
    }
    const std::vector<const index::ColumnRun*> parts = {&runs[0], &runs[1], &runs[2]};
    CorpusStore in_runs;
    ASSERT_TRUE(in_runs.ensure_table("t").insert_stored_rows(
        ids, spans, 4,
        [&](size_t i) {
          IngestDoc bare = docs[i];
          bare.metadata.clear();
          return bare;
        },
        parts));
    expect_same_tables(*in_runs.table("t"), *one_by_one.table("t"));
  }
}

// Runs the columns cannot take as they are (more field names than get columns, together or in one
// run) store nothing, so the caller can hand the rows over with maps instead.
TEST(CorpusIntake, RowsStoredAtOnceRefuseRunsOfTooManyFields) {
  index::ColumnRun first, second, overflowing;
  for (size_t i = 0; i < index::ColumnRun::kMaxFields; ++i) {
    first.add("a" + std::to_string(i), "v");
    second.add("b" + std::to_string(i), "v");
    overflowing.add("c" + std::to_string(i), "v");
  }
  overflowing.add("one more", "v");
  for (index::ColumnRun* run : {&first, &second, &overflowing}) run->end_row();
  EXPECT_TRUE(overflowing.overflow);
  const uint64_t ids[] = {1, 2};
  const std::span<const float> none[2] = {};
  for (const std::vector<const index::ColumnRun*>& parts :
       {std::vector<const index::ColumnRun*>{&first, &second},
        std::vector<const index::ColumnRun*>{&first, &overflowing}}) {
    CorpusStore store;
    TableCorpus& t = store.ensure_table("t");
    EXPECT_FALSE(t.insert_stored_rows(ids, none, 4, [](size_t) { return doc("new"); }, parts));
    EXPECT_EQ(t.doc_count(), 0u);
    EXPECT_FALSE(t.columns.built);
  }
}

// A document stored on its own whose every field has a column keeps no map: its slot's codes
// answer every read as its map did, through replacements (other fields, none, more than get
// columns), removals and compactions, with the filters over the fields. The documents of a batch
// add keep their maps beside their slots and read the same.
TEST(CorpusMetadata, DocumentsHeldInColumnsReadAsTheirMaps) {
  CorpusStore store;
  std::map<uint64_t, std::vector<std::pair<std::string, std::string>>> model;
  std::vector<IngestDoc> batch;
  for (uint64_t i = 0; i < 44; ++i) {
    std::vector<std::pair<std::string, std::string>> fields = {{"kind", "k" + std::to_string(i % 3)}};
    if (i % 4 == 0) fields.emplace_back("rare", "");
    if (i < 40) {
      store.insert_stored("t", i, doc("d", std::nullopt, fields), 2);
    } else {
      batch.push_back(doc("d", std::nullopt, fields));
    }
    model[i] = fields;
  }
  store.add_documents("t", std::move(batch), 2, {});
  const auto in_batch = [](uint64_t id) { return id >= 40 && id < 44; };
  TableCorpus& t = *store.table("t");
  std::vector<std::pair<std::string, std::string>> wide;
  for (size_t i = 0; i <= index::TableColumns::kEagerFields; ++i) wide.emplace_back("w" + std::to_string(i), "x");
  const auto expect_reads = [&](const char* step) {
    SCOPED_TRACE(step);
    std::vector<uint64_t> kind1, rare;
    for (auto& [id, fields] : model) {
      std::ranges::sort(fields);
      const index::StoredDoc& d = t.docs.at(id);
      EXPECT_EQ(sorted_fields(t.metadata_of(d)), fields) << id;
      EXPECT_EQ(sorted_fields(store.documents_by_ids("t", std::vector<uint64_t>{id}).at(0).second.metadata), fields);
      const auto kind = std::ranges::find(fields, std::string("kind"), &std::pair<std::string, std::string>::first);
      EXPECT_EQ(t.field_of(d, "kind"), kind == fields.end() ? std::nullopt : std::optional<std::string_view>(kind->second));
      EXPECT_EQ(t.field_of(d, "absent"), std::nullopt);
      if (kind != fields.end() && kind->second == "k1") kind1.push_back(id);
      if (std::ranges::find(fields, std::string("rare"), &std::pair<std::string, std::string>::first) != fields.end()) {
        rare.push_back(id);
      }
      // Only a batch's document or one with more fields than get columns keeps a map.
      EXPECT_EQ(d.in_columns, !in_batch(id) && !fields.empty() && fields.size() <= 2) << id;
    }
    EXPECT_EQ(t.metadata_filter("kind", "k1", 1000).ids, kind1);
    EXPECT_EQ(t.tag_filter("rare", 1000).ids, rare);
    EXPECT_EQ(t.any_metadata_eq("kind", "k2"), !std::ranges::none_of(model, [](const auto& entry) {
      return std::ranges::find(entry.second, std::pair<std::string, std::string>("kind", "k2")) != entry.second.end();
    }));
  };
  expect_reads("added");
  store.insert_stored("t", 3, doc("d", std::nullopt, {{"kind", "k1"}, {"new", "n"}}), 2);
  model[3] = {{"kind", "k1"}, {"new", "n"}};
  store.insert_stored("t", 5, doc("d"), 2);
  model[5] = {};
  store.insert_stored("t", 7, doc("d", std::nullopt, wide), 2);
  model[7] = wide;
  store.insert_stored("t", 100, doc("d", std::nullopt, {{"kind", "k2"}}), 2);
  model[100] = {{"kind", "k2"}};
  expect_reads("replaced");
  store.remove_documents("t", std::vector<uint64_t>{0, 2, 100});
  for (const uint64_t id : {0, 2, 100}) model.erase(id);
  expect_reads("removed");
  t.compact_columns();
  expect_reads("compacted");
  EXPECT_EQ(t.columns.ids.size(), t.doc_count());
}

TEST(CorpusIntake, RowsStoredAtOnceOnlyIntoATableWithoutDocuments) {
  CorpusStore store;
  store.insert_stored("t", 5, doc("held"), 4);
  TableCorpus& t = *store.table("t");
  const uint64_t ids[] = {1, 2};
  const std::span<const float> none[2] = {};
  EXPECT_FALSE(t.insert_stored_rows(ids, none, 4, [](size_t) { return doc("new"); }));
  EXPECT_EQ(t.doc_count(), 1u);
  EXPECT_EQ(t.next_id, 6u);
}

TEST(CorpusIntake, GraphThresholdsAndDeferral) {
  std::mt19937 rng(1);
  CorpusStore store;
  store.add_documents("t", vector_docs(rng, 31, 4), 1, {});
  const TableCorpus* t = store.table("t");
  EXPECT_EQ(t->hnsw.get(), nullptr);
  EXPECT_EQ(t->diskann.get(), nullptr);
  ASSERT_EQ(t->segment_hnsw.size(), 1u);  // 31 nodes >= 8
  EXPECT_EQ(t->segment_hnsw.at(0).size(), 31u);

  store.add_documents("t", vector_docs(rng, 1, 4), 1, {});
  ASSERT_NE(t->hnsw.get(), nullptr);
  EXPECT_EQ(t->hnsw.size(), 32u);
  // The DiskANN graph of the same pairs is the same graph object.
  EXPECT_EQ(t->diskann.get(), t->hnsw.get());
  EXPECT_EQ(*t->hnsw.get(), *full_graph(store.all_documents("t")));

  IngestFlags defer;
  defer.defer_graphs = true;
  const HnswIndex* before = t->hnsw.get();
  store.add_documents("t", vector_docs(rng, 5, 4), 1, defer);
  EXPECT_EQ(t->hnsw.get(), before);
  EXPECT_EQ(t->hnsw.size(), 32u);
  // An empty batch still runs the rebuilds.
  EXPECT_EQ(store.add_documents("t", {}, 1, {}), 0u);
  EXPECT_EQ(t->hnsw.size(), 37u);
  // While the table graph holds every vector, the segment graph trails until it is rebuilt.
  EXPECT_EQ(t->segment_hnsw.at(0).size(), 31u);
  store.rebuild_segment_hnsw("t", 1);
  EXPECT_EQ(t->segment_hnsw.at(0).size(), 37u);
  // Rebuilding unchanged documents keeps the graph it has.
  const HnswIndex* current = t->hnsw.get();
  store.rebuild_hnsw("t");
  store.rebuild_diskann("t");
  EXPECT_EQ(t->hnsw.get(), current);
  const HnswIndex* segment_graph = t->segment_hnsw.at(0).get();
  store.rebuild_segment_hnsw("t", 1);
  EXPECT_EQ(t->segment_hnsw.at(0).get(), segment_graph);
}

TEST(CorpusIntake, VectorDimensionRules) {
  CorpusStore store;
  // A present but empty vector is no vector.
  store.add_documents("t", [] {
    std::vector<IngestDoc> d;
    d.push_back(doc("a", std::vector<float>{}));
    return d;
  }(), 1, {});
  EXPECT_FALSE(store.vector_dim("t"));
  EXPECT_FALSE(store.table("t")->has_vectors());
  EXPECT_FALSE(store.all_documents("t")[0].second.vector);

  store.insert_stored("t", 1, doc("b", std::vector<float>{1, 2, 3}), 1);
  EXPECT_EQ(store.vector_dim("t"), 3u);
  store.insert_stored("t", 2, doc("c", std::vector<float>{1, 2, 3, 4}), 1);
  EXPECT_EQ(store.vector_dim("t"), 3u);
  EXPECT_EQ(store.all_documents("t")[2].second.vector, (std::vector<float>{1, 2, 3, 4}));
  store.rebuild_hnsw("t");
  EXPECT_EQ(store.table("t")->hnsw.get(), nullptr);  // differing lengths: no graph
  EXPECT_FALSE(store.vector_dim("missing"));
}

TEST(CorpusIntake, IdsNeverWrapOrRepeat) {
  CorpusStore store;
  store.reserve_next_id("t", kMaxId - 2);
  store.reserve_next_id("t", 5);  // never lowers
  EXPECT_EQ(store.next_id("t"), kMaxId - 2);
  std::vector<IngestDoc> three(3, doc("x"));
  EXPECT_EQ(store.add_documents("t", three, 1, {}), 0u);  // ids would reach 2^64-1
  EXPECT_TRUE(store.table("t")->docs.empty());
  std::vector<IngestDoc> two(2, doc("x"));
  EXPECT_EQ(store.add_documents("t", two, 1, {}), 2u);
  EXPECT_EQ(store.next_id("t"), kMaxId);
  EXPECT_EQ(store.add_documents("t", {doc("y")}, 1, {}), 0u);

  // The largest id, stored directly, exhausts the table's ids.
  store.insert_stored("u", kMaxId, doc("z"), 1);
  EXPECT_EQ(store.next_id("u"), kMaxId);
  EXPECT_EQ(store.add_documents("u", {doc("y")}, 1, {}), 0u);
  EXPECT_EQ(store.table("u")->docs.size(), 1u);
}

TEST(CorpusReads, CopiesViewsAndMetadata) {
  CorpusStore store;
  std::vector<IngestDoc> docs;
  for (int i = 0; i < 8; ++i) {
    std::string text = "d";
    text += std::to_string(i);
    docs.push_back(doc(std::move(text), std::vector<float>{float(i), 1}, {{"n", std::to_string(i)}}));
  }
  store.add_documents("t", std::move(docs), 1, {});
  const std::vector<uint64_t> wanted{5, 99, 5};
  const auto found = store.documents_by_ids("t", wanted);
  EXPECT_EQ(ids_of(found), (std::vector<uint64_t>{5, 5}));
  EXPECT_EQ(found[0].second.text, "d5");
  EXPECT_EQ(ids_of(store.docs_with_ids_since("t", 6)), (std::vector<uint64_t>{6, 7}));
  EXPECT_EQ(store.all_documents("t").size(), 8u);
  EXPECT_TRUE(store.all_documents("missing").empty());

  EXPECT_EQ(store.doc_metadata_value("t", 3, "n"), "3");
  EXPECT_FALSE(store.doc_metadata_value("t", 3, "m"));
  EXPECT_FALSE(store.doc_metadata_value("t", 42, "n"));
  EXPECT_FALSE(store.doc_metadata_value("x", 3, "n"));
  EXPECT_TRUE(store.any_doc_metadata_eq("t", "n", "7"));
  EXPECT_FALSE(store.any_doc_metadata_eq("t", "n", "07"));

  // The view reads the stored vector in place.
  const auto view = store.document_view("t", 4);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->text, "d4");
  EXPECT_EQ(std::vector<float>(view->vector.begin(), view->vector.end()),
            (std::vector<float>{4, 1}));
  const TableCorpus& t = *store.table("t");
  EXPECT_EQ(view->vector.data(), t.arena.row_data(t.docs.at(4).row));
  EXPECT_FALSE(store.document_view("t", 8));
}

TEST(CorpusMaintenance, RestoreAndSnapshotThresholds) {
  std::mt19937 rng(2);
  CorpusStore store;
  store.add_documents("t", vector_docs(rng, 31, 4), 1, {IngestFlags{.defer_graphs = true}});
  store.rebuild_hnsw("t");
  EXPECT_EQ(store.table("t")->hnsw.size(), 31u);  // an explicit rebuild keeps any size
  EXPECT_FALSE(store.hnsw_snapshot("t"));

  std::vector<uint64_t> ids(40);
  std::vector<std::vector<float>> vectors;
  for (size_t i = 0; i < 40; ++i) {
    ids[i] = 1000 + i;
    vectors.push_back(random_vector(rng, 4));
  }
  const HnswIndex big = *HnswIndex::build(ids, vectors);
  ids.resize(31);
  vectors.resize(31);
  const HnswIndex small = *HnswIndex::build(ids, vectors);
  ids.resize(7);
  vectors.resize(7);
  const HnswIndex tiny = *HnswIndex::build(ids, vectors);

  store.restore_hnsw("t", small);
  EXPECT_EQ(store.table("t")->hnsw.size(), 31u);  // left as it was
  store.restore_hnsw("t", big);
  EXPECT_EQ(*store.hnsw_snapshot("t"), big);
  store.restore_diskann("new", small);
  EXPECT_FALSE(store.diskann_snapshot("new"));
  store.restore_segment_hnsw("new", 3, tiny);
  EXPECT_FALSE(store.has_segment_hnsw("new"));
  store.restore_segment_hnsw("new", 3, small);
  EXPECT_TRUE(store.has_segment_hnsw("new"));
  EXPECT_EQ(store.segment_hnsw_snapshot("new").at(3), small);
  EXPECT_TRUE(store.segment_hnsw_snapshot("missing").empty());

  // Missing tables: rebuilds of graphs create nothing, the others create the table.
  store.rebuild_hnsw("g1");
  store.rebuild_diskann("g2");
  store.rebuild_segment_hnsw("g3", 4);
  EXPECT_EQ(store.table("g1"), nullptr);
  EXPECT_EQ(store.table("g2"), nullptr);
  EXPECT_EQ(store.table("g3"), nullptr);
  store.rebuild_bm25("b");
  store.rebuild_sparse("s");
  EXPECT_NE(store.table("b"), nullptr);
  EXPECT_NE(store.table("s"), nullptr);
  EXPECT_FALSE(store.sparse_snapshot("s"));
  EXPECT_TRUE(store.bm25_snapshot("b"));
  EXPECT_FALSE(store.bm25_snapshot("none"));
}

// rebuild_sparse finds every stored document that still carries weights, whatever came and went
// before: weighted documents stored without indexing, replaced, removed.
TEST(CorpusMaintenance, SparseRebuildFindsTheDocumentsThatCarryWeights) {
  auto weighted = [](std::string text) {
    IngestDoc d = doc(std::move(text));
    d.sparse.emplace();
    d.sparse->insert_or_assign("w", 1.5f);
    return d;
  };
  struct Case {
    const char* name;
    std::vector<uint64_t> replaced_plain;  // stored again without weights
    std::vector<uint64_t> removed;
    uint64_t weighted_left;
  };
  const std::vector<Case> cases = {
      {"all kept", {}, {}, 3},
      {"one replaced", {1}, {}, 2},
      {"one removed", {}, {2}, 2},
      {"all gone", {0}, {1, 2}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CorpusStore store;
    std::vector<IngestDoc> docs;
    for (int i = 0; i < 3; ++i) docs.push_back(weighted("t" + std::to_string(i)));
    docs.push_back(doc("plain"));
    store.add_documents("s", std::move(docs), 1, IngestFlags::all());  // skip_sparse: nothing indexed
    for (uint64_t id : c.replaced_plain) store.insert_stored("s", id, doc("plain again"), 1);
    store.remove_documents("s", c.removed);
    store.rebuild_sparse("s");
    EXPECT_EQ(store.table("s")->sparse.doc_count, c.weighted_left);
    // Weights stored again after everything went are found again.
    store.insert_stored("s", 9, weighted("back"), 1);
    store.rebuild_sparse("s");
    EXPECT_EQ(store.table("s")->sparse.doc_count, c.weighted_left + 1);
  }
}

TEST(CorpusMaintenance, RestoredBm25IsSortedOnceAndSearchesTheSame) {
  CorpusStore store;
  store.add_documents("t", {doc("red fish"), doc("blue fish"), doc("red red bird")}, 1, {});
  const index::sparse::Bm25Snapshot snap = *store.bm25_snapshot("t");
  index::sparse::Bm25Snapshot shuffled = snap;
  for (auto& [term, list] : shuffled.postings) {
    std::reverse(list.ids.begin(), list.ids.end());
    std::reverse(list.freqs.begin(), list.freqs.end());
    list.refresh_sorted();
  }
  ASSERT_FALSE(shuffled.postings.at("fish").sorted);
  store.restore_bm25("u", shuffled);
  const TableCorpus& u = *store.table("u");
  EXPECT_TRUE(u.bm25.in_id_order);
  std::vector<uint32_t> ordinals;
  std::vector<uint32_t> freqs;
  for (const auto& [term, entry] : u.bm25.terms) {
    entry.list.decode(ordinals, freqs);
    EXPECT_TRUE(std::is_sorted(ordinals.begin(), ordinals.end())) << term;
  }
  EXPECT_EQ(u.bm25.snapshot(), snap);
  EXPECT_EQ(u.bm25.total_tokens, 7u);
}

TEST(CorpusMaintenance, SegmentCountChangeReshardsEveryDocument) {
  std::mt19937 rng(3);
  CorpusStore store;
  store.add_documents("t", vector_docs(rng, 40, 4), 8, {});
  EXPECT_EQ(store.last_segment_count("t"), 8u);
  EXPECT_EQ(store.table("t")->docs.at(13).segment, 5u);
  store.rebuild_segment_hnsw("t", 3);
  EXPECT_EQ(store.last_segment_count("t"), 3u);
  const TableCorpus& t = *store.table("t");
  for (const auto& [id, d] : t.docs) EXPECT_EQ(d.segment, id % 3);
  for (size_t r = 0; r < t.arena.size(); ++r) EXPECT_EQ(t.arena.segments[r], t.arena.ids[r] % 3);
  ASSERT_EQ(t.segment_hnsw.size(), 3u);
  for (const auto& [s, slot] : t.segment_hnsw) {
    for (uint64_t id : slot.graph->ids) EXPECT_EQ(id % 3, s);
  }
  EXPECT_EQ(store.last_segment_count("missing"), 0u);
}

TEST(CorpusMaintenance, RestoredShardGraphMustHoldExactlyItsSegment) {
  std::mt19937 rng(5);
  const std::vector<IngestDoc> docs = vector_docs(rng, 60, 4);
  CorpusStore four;
  four.add_documents("t", docs, 4, {});
  CorpusStore six;
  six.add_documents("t", docs, 6, {});
  // Documents stored under 5 shards: graphs written under 4 or 6 shards hold other members.
  struct Case {
    const CorpusStore* from;
    uint32_t shard;
    bool kept;
  };
  const Case cases[] = {{&four, 0, false}, {&six, 4, false}, {&six, 5, false}};
  for (const Case& c : cases) {
    CorpusStore store;
    for (uint64_t id = 0; id < docs.size(); ++id) store.insert_stored("t", id, docs[id], 5);
    store.restore_segment_hnsw("t", c.shard, c.from->segment_hnsw_snapshot("t").at(c.shard));
    EXPECT_EQ(store.has_segment_hnsw("t"), c.kept) << c.shard;
    // Whatever was kept, every document is found exactly once.
    const auto all = store.table("t")->sharded_vector_search(random_vector(rng, 4), 100);
    std::vector<uint64_t> ids = all.ids;
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids.size(), docs.size());
    EXPECT_TRUE(std::adjacent_find(ids.begin(), ids.end()) == ids.end());
  }
  // A graph of exactly the documents of its segment is kept.
  CorpusStore five;
  five.add_documents("t", docs, 5, {});
  CorpusStore store;
  for (uint64_t id = 0; id < docs.size(); ++id) store.insert_stored("t", id, docs[id], 5);
  store.restore_segment_hnsw("t", 2, five.segment_hnsw_snapshot("t").at(2));
  EXPECT_TRUE(store.has_segment_hnsw("t"));
}

TEST(CorpusQueryExpansion, AddsLongNewTokensOfTheBestHits) {
  CorpusStore store;
  store.add_documents("t", {doc("Graph databases store edges"), doc("unrelated words here")}, 1, {});
  EXPECT_EQ(store.expand_query_terms("t", "graph"), "graph databases store edges");
  EXPECT_EQ(store.expand_query_terms("t", "Graph!"), "graph databases store edges");
  EXPECT_EQ(store.expand_query_terms("t", "Nothing, Matches"), "nothing matches");
  EXPECT_EQ(store.expand_query_terms("missing", "Graph, as-is!"), "Graph, as-is!");
  store.add_documents("short", {doc("the cat sat on a mat")}, 1, {});
  EXPECT_EQ(store.expand_query_terms("short", "cat"), "cat");
}

// A corpus that had documents removed answers like one that never had them.
TEST(CorpusRemoval, SearchesEqualACorpusThatNeverHadThem) {
  std::mt19937 rng(4);
  std::vector<IngestDoc> docs = vector_docs(rng, 60, 4);
  const char* words[] = {"alpha", "beta", "gamma", "delta"};
  for (size_t i = 0; i < docs.size(); ++i) {
    docs[i].text += std::string(" ") + words[i % 4] + " " + words[(i * 7) % 4];
    docs[i].sparse.emplace();
    docs[i].sparse->insert_or_assign(words[i % 3], 0.5f + float(i % 5));
  }
  const std::vector<uint64_t> removed{3, 17, 18, 59, 1000};

  CorpusStore store;
  store.add_documents("t", docs, 4, {});
  EXPECT_EQ(store.remove_documents("t", removed), 4u);

  CorpusStore clean;
  for (size_t i = 0; i < docs.size(); ++i) {
    if (std::find(removed.begin(), removed.end(), i) != removed.end()) continue;
    clean.ensure_table("t").insert_at(i, docs[i], 4, {});
  }
  clean.table("t")->rebuild_hnsw();
  clean.table("t")->rebuild_diskann();
  clean.table("t")->rebuild_segment_hnsw(4);

  const TableCorpus& a = *store.table("t");
  const TableCorpus& b = *clean.table("t");
  EXPECT_EQ(a.bm25.snapshot(), b.bm25.snapshot());
  EXPECT_EQ(a.bm25.total_tokens, b.bm25.total_tokens);
  EXPECT_EQ(a.sparse.postings, b.sparse.postings);
  EXPECT_EQ(a.sparse.doc_count, b.sparse.doc_count);
  EXPECT_EQ(*a.hnsw.get(), *b.hnsw.get());
  EXPECT_EQ(a.diskann.get(), a.hnsw.get());
  ASSERT_EQ(a.segment_hnsw.size(), b.segment_hnsw.size());
  for (const auto& [s, slot] : a.segment_hnsw) EXPECT_EQ(*slot.graph, *b.segment_hnsw.at(s).graph);
  EXPECT_EQ(a.docs.size(), 56u);
  EXPECT_EQ(a.arena.size(), 56u);
  for (const auto& [id, d] : a.docs) EXPECT_EQ(a.arena.ids[d.row], id);

  for (const char* q : {"alpha", "beta gamma", "delta doc"}) {
    EXPECT_EQ(index::sparse::bm25_search(a.bm25, q, 1.2f, 0.75f, 10),
              index::sparse::bm25_search(b.bm25, q, 1.2f, 0.75f, 10));
  }
  base::StringMap<float> weights;
  weights.insert_or_assign("alpha", 1.0f);
  weights.insert_or_assign("gamma", 2.0f);
  EXPECT_EQ(a.sparse_search(weights, 10, false), b.sparse_search(weights, 10, false));
  const std::vector<float> query = random_vector(rng, 4);
  EXPECT_EQ(a.vector_search(query, 10), b.vector_search(query, 10));
  // No link leads to a removed id.
  for (const auto& [x, y] : a.links.pairs()) {
    EXPECT_FALSE(std::find(removed.begin(), removed.end(), x) != removed.end());
    EXPECT_FALSE(std::find(removed.begin(), removed.end(), y) != removed.end());
  }
  EXPECT_EQ(store.remove_documents("missing", removed), 0u);
}

}  // namespace

// The table graph stands in for the shard graphs only while it holds exactly the current vectors.
TEST(CorpusMaintenance, CurrentTableGraphOnlyWhileItHoldsEveryVector) {
  std::mt19937 rng(9);
  const std::vector<IngestDoc> docs = vector_docs(rng, 60, 4);
  CorpusStore store;
  store.add_documents("t", docs, 4, {});
  const TableCorpus& t = *store.table("t");
  ASSERT_NE(t.current_table_graph(), nullptr);
  EXPECT_EQ(t.current_table_graph()->size(), docs.size());

  // A stored row the graph has not taken in yet.
  store.insert_stored("t", 60, docs[0], 4);
  EXPECT_EQ(store.table("t")->current_table_graph(), nullptr);

  // A restored graph stands in only when its nodes are exactly the rows' vectors, bit for bit;
  // then an add extends it instead of building it again.
  struct RestoreCase {
    const char* name;
    size_t rows;       // rows 0 .. rows-1 of docs are stored before the restore
    int changed_row;   // a row stored with another vector (-1: none)
    bool current;
  };
  const RestoreCase cases[] = {
      {"the same rows", 60, -1, true},
      {"a row the graph lacks", 61, -1, false},
      {"a row the graph holds missing", 59, -1, false},
      {"a vector differing", 60, 5, false},
  };
  std::vector<IngestDoc> with_extra = docs;
  with_extra.push_back(vector_docs(rng, 1, 4)[0]);
  for (const RestoreCase& c : cases) {
    SCOPED_TRACE(c.name);
    CorpusStore restored;
    for (uint64_t id = 0; id < c.rows; ++id) {
      IngestDoc row = with_extra[id];
      if (static_cast<int>(id) == c.changed_row) (*row.vector)[0] += 1.0f;
      restored.insert_stored("t", id, std::move(row), 4);
    }
    restored.restore_hnsw("t", *store.hnsw_snapshot("t"));
    const TableCorpus& r = *restored.table("t");
    EXPECT_EQ(r.current_table_graph() != nullptr, c.current);
    if (!c.current) continue;
    const index::dense::HnswIndex* graph = r.current_table_graph();
    restored.add_documents("t", vector_docs(rng, 3, 4), 4, {});
    EXPECT_EQ(r.current_table_graph(), graph);
    EXPECT_EQ(*graph, *full_graph(restored.all_documents("t")));
  }

  // A vector of another length is in no graph.
  CorpusStore mixed;
  mixed.add_documents("t", docs, 4, {});
  std::vector<IngestDoc> other = vector_docs(rng, 1, 3);
  mixed.add_documents("t", other, 4, {});
  EXPECT_EQ(mixed.table("t")->current_table_graph(), nullptr);
}

}  // namespace nyvalo::corpus_test
