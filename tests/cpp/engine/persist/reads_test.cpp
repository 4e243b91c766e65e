/*
 * Exercises a table's persisted read paths against real segment files flushed into a temporary
 * root. It covers fetching documents by id from memory and segments, projected fetches, row counts
 * from the manifest or the file footers, id and metadata scans that honour deletions and
 * segment_only mode, quantised vector loads, and segment and index-file listings. The local fetch
 * helper joins the in-memory corpus lookup with fetch_segment_documents. Each test builds its own
 * segments with flush_batch_with_opts.
 */
#include "engine/persist/reads.h"

#include <gtest/gtest.h>

#include "engine/persist/engine_test_util.h"
#include "engine/persist/flush.h"
#include "engine/persist/flush_test_util.h"
#include "engine/persist/tombstones.h"
#include "storage/columnar/writer.h"

namespace nyvalo::engine::persist {
namespace {

using namespace persist::testing;

// Every test uses this one table name, so all manifest and segment paths resolve under a single
// table directory.
constexpr const char* kTable = "t";

// Keeps only the ids, in the order the fetch returned them, so tests can check ordering without
// comparing whole documents.
std::vector<uint64_t> ids_of(const std::vector<index::DocEntry>& docs) {
  std::vector<uint64_t> ids;
  for (const auto& [id, doc] : docs) ids.push_back(id);
  return ids;
}

// The documents of the ids as the engine fetches them: memory first, then the segments.
Result<std::vector<index::DocEntry>> fetch(const index::CorpusStore& corpus, const Path* root,
                                           std::span<const uint64_t> ids, storage::cache::StorageCaches& caches,
                                           const storage::columnar::reader::RowProjection& projection = {}) {
  // Memory hits come first in the result; fetch_segment_documents appends segment hits after them
  // into this same vector.
  std::vector<index::DocEntry> docs = corpus.documents_by_ids(kTable, ids);
  // A null root means no disk at all, so only what the corpus holds is returned.
  if (root == nullptr) return docs;
  // A table without a manifest has no segments, so the memory results stand alone.
  NYVALO_ASSIGN_OR_RETURN(const auto manifest, load_manifest_if_present(*root, kTable));
  if (manifest) NYVALO_TRY(fetch_segment_documents(*root, kTable, *manifest, ids, caches, projection, docs));
  return docs;
}

class Reads : public engine::testing::RootDir {
 protected:
  // Rewrites the saved manifest with index_mode segment_only, which makes scans read the segments
  // even when the corpus holds documents.
  void mark_segment_only() {
    TableManifestFile manifest = manifest_of(root_, kTable);
    manifest.index_mode = storage::manifest::IndexMode::segment_only;
    save_manifest(root_, kTable, manifest);
  }
};

TEST_F(Reads, FetchTakesMemoryFirstThenSegmentsInOrder) {
  // Ids 0..4 get three-dimensional vectors, so doc 2 below has a vector of size 3. The second
  // batch, 5..9, has none, which is why doc 8 comes back without one.
  ASSERT_TRUE(flush_batch_with_opts(root_, kTable, rows(0, 5, 3), 0, {}));
  ASSERT_TRUE(flush_batch_with_opts(root_, kTable, rows(5, 5), 5, {}));
  index::CorpusStore corpus;
  index::IngestDoc held;
  held.text = "in memory";
  // Id 7 also lies in the second segment's range, yet it appears once and with the memory copy's
  // text, "in memory".
  corpus.insert_stored(kTable, 7, held, 4);
  const std::vector<uint64_t> wanted = {8, 7, 2, 99};
  // Each pass gets fresh caches. The first pass reads uncached, and the second also exercises a
  // cache filled by read_segment_cached.
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached);
    storage::cache::StorageCaches caches = storage::cache::StorageCaches::default_from_env();
    auto docs = fetch(corpus, &root_, wanted, caches);
    ASSERT_TRUE(docs) << docs.error().message;
    // The asked order 8, 7, 2, 99 becomes 7 from memory, then 2 and 8 in segment order. Id 99 is
    // in neither and is dropped without an error.
    EXPECT_EQ(ids_of(*docs), (std::vector<uint64_t>{7, 2, 8}));
    EXPECT_EQ((*docs)[0].second.text, "in memory");
    EXPECT_EQ((*docs)[1].second.text, "doc 2 pear");
    EXPECT_EQ((*docs)[1].second.metadata.at("n"), "2");
    EXPECT_EQ((*docs)[1].second.vector->size(), 3u);
    EXPECT_FALSE((*docs)[2].second.vector);
    if (cached) {
      // Rows the segment cache holds answer without a selective read.
      ASSERT_TRUE(storage::cache::read_segment_cached(segment_path(root_, kTable, "seg_00002.parquet"), &caches));
      auto again = fetch(corpus, &root_, wanted, caches);
      ASSERT_TRUE(again) << again.error().message;
      EXPECT_EQ(ids_of(*again), (std::vector<uint64_t>{7, 2, 8}));
    }
  }
  // In memory only (no root), and no ids.
  storage::cache::StorageCaches caches = storage::cache::StorageCaches::default_from_env();
  auto memory = fetch(corpus, nullptr, wanted, caches);
  ASSERT_TRUE(memory);
  EXPECT_EQ(ids_of(*memory), std::vector<uint64_t>{7});
  // An empty id list gives an empty result rather than an error, even with a root.
  auto none = fetch(corpus, &root_, {}, caches);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// A projected fetch gives rows from segments (read or cached) only the asked parts; documents in
// memory come whole.
TEST_F(Reads, ProjectedFetchKeepsOnlyTheAskedPartsOfSegmentRows) {
  ASSERT_TRUE(flush_batch_with_opts(root_, kTable, rows(0, 5, 3), 0, {}));
  // Both segments carry vectors here, so any missing vector below comes from the projection, not
  // from the data.
  ASSERT_TRUE(flush_batch_with_opts(root_, kTable, rows(5, 5, 3), 5, {}));
  index::CorpusStore corpus;
  index::IngestDoc held;
  held.text = "in memory";
  held.vector = std::vector<float>{1, 2, 3};
  corpus.insert_stored(kTable, 7, held, 4);
  // Under this projection, segment rows keep no text, no vector and only the "n" metadata key.
  storage::columnar::reader::RowProjection metadata;
  metadata.text = false;
  metadata.embedding = false;
  metadata.metadata_keys = {"n"};
  // Copies the metadata projection, so embedding stays off, then turns text on and metadata off.
  storage::columnar::reader::RowProjection text = metadata;
  text.text = true;
  text.metadata = false;
  const std::vector<uint64_t> wanted = {8, 7, 2};
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached);
    storage::cache::StorageCaches caches = storage::cache::StorageCaches::default_from_env();
    if (cached) {
      for (const char* name : {"seg_00001.parquet", "seg_00002.parquet"}) {
        ASSERT_TRUE(storage::cache::read_segment_cached(segment_path(root_, kTable, name), &caches));
      }
    }
    auto meta = fetch(corpus, &root_, wanted, caches, metadata);
    ASSERT_TRUE(meta) << meta.error().message;
    ASSERT_EQ(ids_of(*meta), (std::vector<uint64_t>{7, 2, 8}));
    // Doc 7 comes from memory and ignores the projection, so its text and vector are intact.
    EXPECT_EQ((*meta)[0].second.text, "in memory");
    EXPECT_TRUE((*meta)[0].second.vector);
    for (size_t i = 1; i < 3; ++i) {
      EXPECT_EQ((*meta)[i].second.text, "");
      EXPECT_FALSE((*meta)[i].second.vector);
      // The "n" key survives and holds the id, for example "2" for doc 2 and "8" for doc 8.
      EXPECT_EQ((*meta)[i].second.metadata.at("n"), std::to_string((*meta)[i].first));
    }
    auto texts = fetch(corpus, &root_, wanted, caches, text);
    ASSERT_TRUE(texts) << texts.error().message;
    ASSERT_EQ(ids_of(*texts), (std::vector<uint64_t>{7, 2, 8}));
    EXPECT_EQ((*texts)[1].second.text, "doc 2 pear");
    EXPECT_TRUE((*texts)[1].second.metadata.empty());
    // Doc 8 has a vector in its segment, but embedding is off in this projection too.
    EXPECT_FALSE((*texts)[2].second.vector);
  }
}

TEST_F(Reads, OverlappingRangesLetTheFirstSegmentSupplyAnId) {
  ASSERT_TRUE(flush_batch_with_opts(root_, kTable, rows(0, 4), 0, {}));
  // Ids 2 and 3 again, with doc 2's text changed. A fetch of 2 must still return the first
  // segment's "doc 2 pear", not "second copy".
  std::vector<ColumnarDoc> overlap = rows(2, 2);
  overlap[0].text = "second copy";
  ASSERT_TRUE(flush_batch_with_opts(root_, kTable, overlap, 2, {}));
  index::CorpusStore corpus;
  storage::cache::StorageCaches caches = storage::cache::StorageCaches::default_from_env();
  auto docs = fetch(corpus, &root_, std::vector<uint64_t>{2}, caches);
  ASSERT_TRUE(docs) << docs.error().message;
  ASSERT_EQ(docs->size(), 1u);
  EXPECT_EQ(docs->front().second.text, "doc 2 pear");
}

TEST_F(Reads, SegmentRowCountsAreTheRecordedOnesElseTheFooters) {
  // Rows 100 and 50 plus the 2 sparse rows make the expected 152, so the total counts rows, not
  // the width of the id ranges.
  ASSERT_TRUE(flush_batch_with_opts(root_, kTable, rows(1, 100), 1, {}));
  ASSERT_TRUE(flush_batch_with_opts(root_, kTable, rows(101, 50), 101, {}));
  // Sparse Arrow ids: the range says 1000..5000, the segment holds 2 rows.
  std::vector<ColumnarDoc> sparse_ids = rows(1000, 2);
  // The batch starts at 1000 but its second id is 5000, so the id range spans 4001 values where
  // only 2 rows exist.
  sparse_ids[1].id = 5000;
  ASSERT_TRUE(flush_batch_with_opts(root_, kTable, sparse_ids, 1000, {}));
  storage::cache::StorageCaches caches = storage::cache::StorageCaches::default_from_env();
  TableManifestFile manifest = manifest_of(root_, kTable);
  auto count = segment_row_count(root_, kTable, manifest, caches);
  ASSERT_TRUE(count) << count.error().message;
  EXPECT_EQ(*count, 152u);

  // A segment entry without a row count falls back to the file's footer.
  manifest.segment_meta[2].row_count = 0;
  EXPECT_EQ(*segment_row_count(root_, kTable, manifest, caches), 152u);
  // A listed segment that is not there is refused, naming it.
  const Path gone = segment_path(root_, kTable, manifest.segment_meta[2].file);
  std::filesystem::remove(gone);
  // Dropping the cache entry keeps a cached footer from masking the removed file.
  caches.invalidate_segment(gone);
  auto refused = segment_row_count(root_, kTable, manifest, caches);
  ASSERT_FALSE(refused);
  // rfind at position 0 checks that the message starts with the path followed by ": ".
  EXPECT_EQ(refused.error().message.rfind(gone.string() + ": ", 0), 0u) << refused.error().message;
}

// The "n" field of a scanned row, from memory or from a segment.
std::string field_n(const storage::columnar::MetadataMap& metadata) { return metadata.at("n"); }
// Two overloads let the generic scan callback read "n" whether the row came from memory
// (StoredFields) or from a segment (MetadataMap). Here a missing key in StoredFields reads as an
// empty string.
std::string field_n(const index::StoredFields& metadata) { return std::string(metadata.find("n").value_or("")); }

TEST_F(Reads, ScansSkipDeletedRowsAndReadSegmentsWhenMemoryHasNone) {
  // Three segments of three rows each: ids 0..2, 10..12 and 20..22.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(flush_batch_with_opts(root_, kTable, rows(10 * i, 3), 10 * i, {}));
  index::CorpusStore corpus;
  // The table exists in memory but holds no documents, so the scan falls through to the segments.
  corpus.ensure_table(kTable);
  const std::set<uint64_t> deleted = {11};
  std::vector<uint64_t> seen;
  ASSERT_TRUE(scan_table_id_metadata(corpus, &root_, kTable, deleted, [&](uint64_t id, const auto& metadata) {
    seen.push_back(id);
    EXPECT_EQ(field_n(metadata), std::to_string(id));
  }));
  // All nine segment ids in segment order, except the deleted 11.
  EXPECT_EQ(seen, (std::vector<uint64_t>{0, 1, 2, 10, 12, 20, 21, 22}));

  // One document in memory: only that one.
  index::IngestDoc doc;
  doc.metadata["n"] = "5";
  // Once memory holds a document, the scan reports memory alone and visits no segment rows.
  corpus.insert_stored(kTable, 5, doc, 4);
  seen.clear();
  ASSERT_TRUE(scan_table_id_metadata(corpus, &root_, kTable, deleted, [&](uint64_t id, const auto&) {
    seen.push_back(id);
  }));
  EXPECT_EQ(seen, std::vector<uint64_t>{5});

  // Kept in segments only: the segments, whatever memory holds; f's first error ends the scan.
  mark_segment_only();
  seen.clear();
  // The callback may return a Status; its first error ends the scan and becomes the scan's result.
  auto stopped = scan_table_id_metadata(corpus, &root_, kTable, deleted, [&](uint64_t id, const auto&) -> Status {
    seen.push_back(id);
    if (id == 10) return Err("enough");
    return {};
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "enough");
  // Only ids up to the failing 10 were delivered. Memory's doc 5 is absent because segment_only
  // mode reads only the segments.
  EXPECT_EQ(seen, (std::vector<uint64_t>{0, 1, 2, 10}));
}

TEST_F(Reads, QuantisedVectorsOfTheFirstSegmentHoldingAnId) {
  // Ids 0..3 and 2..5 overlap on 2 and 3. Asking for 1, 5 and 77 finds 1 and 5, while 77 is simply
  // absent, giving a size of 2.
  ASSERT_TRUE(flush_batch_with_opts(root_, kTable, rows(0, 4, 6), 0, {}));
  ASSERT_TRUE(flush_batch_with_opts(root_, kTable, rows(2, 4, 6), 2, {}));
  auto vectors = load_vectors_for_ids(root_, kTable, std::vector<uint64_t>{1, 5, 77});
  ASSERT_TRUE(vectors) << vectors.error().message;
  EXPECT_EQ(vectors->size(), 2u);
  ASSERT_TRUE(vectors->contains(5));
  const auto expected = *rows(5, 1, 6)[0].embedding;
  // The vectors come back quantised, so they match the six-dimensional originals only within 0.05
  // per component.
  for (size_t k = 0; k < expected.size(); ++k) EXPECT_NEAR(vectors->at(5)[k], expected[k], 0.05f);
  // An unknown table gives an empty map, not an error.
  auto none = load_vectors_for_ids(root_, "absent", std::vector<uint64_t>{1});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(Reads, SegmentCountsAndIndexKinds) {
  // With no flush at all the count is already 4, and it stays 4 after two one-row flushes. Nine
  // flushes give 9.
  EXPECT_EQ(*table_segment_count(root_, kTable), 4u);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(flush_batch_with_opts(root_, kTable, rows(i, 1), i, {}));
  EXPECT_EQ(*table_segment_count(root_, kTable), 4u);
  for (int i = 2; i < 9; ++i) ASSERT_TRUE(flush_batch_with_opts(root_, kTable, rows(i, 1), i, {}));
  EXPECT_EQ(*table_segment_count(root_, kTable), 9u);

  // One-byte placeholder files are enough for the bm25 and hnsw kinds to be listed. The expected
  // list is in alphabetical order and also names segment_bm25.
  write(bm25_table_bin_path(root_, kTable), "x");
  write(table_hnsw_bin_path(root_, kTable), "x");
  auto kinds = table_index_sidecars(root_, kTable);
  ASSERT_TRUE(kinds) << kinds.error().message;
  EXPECT_EQ(*kinds, (std::vector<std::string>{"bm25", "hnsw", "segment_bm25"}));
}

}  // namespace
}  // namespace nyvalo::engine::persist
