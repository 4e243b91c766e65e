/*
 * Exercises the flush that turns a batch of documents into a new numbered Parquet segment:
 * choosing the name, sorting rows by id, writing per-segment index files unless ingest flags skip
 * them, then recording the segment in the manifest and the write-ahead log and checkpointing.
 * Inputs come as columnar rows, as new documents of an in-memory corpus, or as Arrow record
 * batches passed through the C data interface. Refused inputs must leave the disk untouched. Every
 * test starts from the fresh root the RootDir fixture provides and builds its inputs with the
 * shared helpers rows and ingest_docs.
 */
#include "engine/persist/flush.h"

#include <arrow/api.h>
#include <arrow/c/abi.h>
#include <arrow/c/bridge.h>
#include <gtest/gtest.h>

#include "engine/persist/engine_test_util.h"
#include "engine/persist/flush_test_util.h"
#include "engine/index_build/table_indexes.h"
#include "index/sparse/bm25_route.h"
#include "storage/columnar/reader.h"

namespace nyvalo::engine::persist {
namespace {

using namespace persist::testing;
using storage::wal::WalFlushRecord;

// Every test writes into this one table under the fixture's root.
constexpr const char* kTable = "t";

class Flush : public engine::testing::RootDir {
 protected:
  Path seg(std::string_view name) const { return segment_path(root_, kTable, name); }
  // Flush records still in the table's write-ahead log; a read error is reported as a failed check
  // and an empty list is returned.
  std::vector<WalFlushRecord> log() const {
    auto records = storage::wal::read_flushes(root_, kTable);
    EXPECT_TRUE(records) << records.error().message;
    return records ? *records : std::vector<WalFlushRecord>{};
  }
};

TEST_F(Flush, FirstFlushCreatesSegmentIndexFilesManifestAndCheckpoint) {
  // rows(10, 3, 4) gives ids 10, 11 and 12 with 4-float vectors, so the entry spans 10..12 with 3
  // rows and generation 1.
  auto name = flush_batch_with_opts(root_, kTable, rows(10, 3, 4), 10, {});
  ASSERT_TRUE(name) << name.error().message;
  EXPECT_EQ(*name, "seg_00001.parquet");
  EXPECT_TRUE(std::filesystem::exists(seg(*name)));
  const TableManifestFile manifest = manifest_of(root_, kTable);
  ASSERT_EQ(manifest.segment_meta.size(), 1u);
  const storage::SegmentMeta& meta = manifest.segment_meta[0];
  EXPECT_EQ(meta.file, *name);
  EXPECT_EQ(meta.min_id, 10u);
  EXPECT_EQ(meta.max_id, 12u);
  EXPECT_EQ(meta.row_count, 3u);
  EXPECT_EQ(meta.generation, 1u);
  // The recorded byte size must match the finished file on disk exactly.
  EXPECT_EQ(meta.byte_size, std::filesystem::file_size(seg(*name)));
  EXPECT_GT(meta.created_at, 0u);
  // Checkpointed: the log is gone, the checkpoint is there.
  EXPECT_TRUE(log().empty());
  EXPECT_TRUE(std::filesystem::exists(storage::wal::checkpoint_path(root_, kTable)));
  // With default flags a segment with vectors gets four index files: the BM25 postings and lexicon
  // plus two vector files, listed in sorted order.
  EXPECT_EQ(index_file_names(root_, kTable), (std::vector<std::string>{"seg_00001.bm25.bin", "seg_00001.bm25.lex.bin",
                                                     "seg_00001.vectors.bin", "seg_00001.vectors.q.bin"}));
  auto read = storage::columnar::reader::read_segment(seg(*name));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, rows(10, 3, 4));

  // The second flush has no vectors; its number and generation both advance by one.
  auto second = flush_batch_with_opts(root_, kTable, rows(13, 2), 13, {});
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(*second, "seg_00002.parquet");
  EXPECT_EQ(manifest_of(root_, kTable).segment_meta.back().generation, 2u);
  // Documents without vectors get no vector file.
  EXPECT_FALSE(std::filesystem::exists(segment_vectors_bin_path(root_, kTable, *second)));
}

TEST_F(Flush, SegmentNumberIsAboveEveryListedAndLoggedName) {
  struct Case {
    std::vector<std::string> listed;
    std::vector<std::string> logged;
    std::string expected;
  };
  // Worked cases: the next number is one past the highest seg_NNNNN name found in either the
  // manifest or the log; unparseable names like imported.parquet and seg_x are ignored, and past
  // 99999 the number grows to six digits rather than wrapping.
  const std::vector<Case> cases = {
      {{"seg_00011.parquet"}, {}, "seg_00012.parquet"},
      {{"imported.parquet", "seg_00003.parquet", "seg_x.parquet"}, {}, "seg_00004.parquet"},
      {{"seg_00002.parquet"}, {"seg_00002.parquet", "seg_00005.parquet"}, "seg_00006.parquet"},
      {{}, {"seg_99999.parquet"}, "seg_100000.parquet"},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty table folder, so no segment of an earlier case raises the
    // number.
    std::filesystem::remove_all(root_ / kTable);
    TableManifestFile manifest;
    for (const auto& name : c.listed) manifest.push_segment(name);
    save_manifest(root_, kTable, manifest);
    for (const auto& name : c.logged) ASSERT_TRUE(storage::wal::append_flush(root_, kTable, name, 0, 1, true));
    auto name = flush_batch_with_opts(root_, kTable, rows(0, 1), 0, {});
    ASSERT_TRUE(name) << name.error().message;
    EXPECT_EQ(*name, c.expected);
  }
}

TEST_F(Flush, OrphanIndexFilesOfTheNewNameAreRemovedBeforeWriting) {
  // A failed earlier flush left seg_00001's files (vectors among them) but no manifest entry.
  write(segment_vectors_bin_path(root_, kTable, "seg_00001.parquet"), "stale");
  write(segment_quant_bin_path(root_, kTable, "seg_00001.parquet"), "stale");
  write(segment_turboquant_bin_path(root_, kTable, "seg_00001.parquet"), "stale");
  write(segment_bm25_bin_path(root_, kTable, "seg_00001.parquet"), "stale");
  // Four rows without vectors take the same name seg_00001: the stale vector, quant and TurboQuant
  // files must be gone afterwards, leaving only the two BM25 files, and the postings file no
  // longer holds the stale text.
  auto name = flush_batch_with_opts(root_, kTable, rows(0, 4), 0, {});
  ASSERT_TRUE(name) << name.error().message;
  EXPECT_EQ(*name, "seg_00001.parquet");
  EXPECT_EQ(index_file_names(root_, kTable), (std::vector<std::string>{"seg_00001.bm25.bin", "seg_00001.bm25.lex.bin"}));
  EXPECT_NE(read(segment_bm25_bin_path(root_, kTable, *name)), "stale");
}

TEST_F(Flush, BulkFlagsWriteOnlySegmentLogRecordAndManifest) {
  // IngestFlags::all() skips every index file: only the segment, one log record and the manifest
  // entry are written, and no checkpoint follows, so the record stays in the log.
  auto name = flush_batch_with_opts(root_, kTable, rows(5, 3, 4), 5, index::IngestFlags::all());
  ASSERT_TRUE(name) << name.error().message;
  EXPECT_TRUE(index_file_names(root_, kTable).empty());
  // The record holds the name, 5 and 3, matching the batch's first id and row count.
  EXPECT_EQ(log(), (std::vector<WalFlushRecord>{{*name, 5, 3}}));
  EXPECT_FALSE(std::filesystem::exists(storage::wal::checkpoint_path(root_, kTable)));
  EXPECT_EQ(manifest_of(root_, kTable).segments, std::vector<std::string>{*name});
}

TEST_F(Flush, RowsAreSortedByIdAndTheEntryRecordsTheRealRange) {
  std::vector<ColumnarDoc> docs = rows(40, 2);
  auto more = rows(7, 2);
  docs.insert(docs.begin() + 1, more.begin(), more.end());  // 40, 7, 8, 41
  // The rows arrive as 40, 7, 8, 41; the flush sorts them, so the file reads back in id order and
  // the entry's range comes from the real ids, 7..41.
  auto name = flush_batch_with_opts(root_, kTable, docs, 7, index::IngestFlags::all());
  ASSERT_TRUE(name) << name.error().message;
  const auto meta = manifest_of(root_, kTable).segment_meta.at(0);
  EXPECT_EQ(meta.min_id, 7u);
  EXPECT_EQ(meta.max_id, 41u);
  EXPECT_EQ(meta.row_count, 4u);
  auto read = storage::columnar::reader::read_segment(seg(*name));
  ASSERT_TRUE(read) << read.error().message;
  std::vector<uint64_t> ids;
  for (const auto& doc : *read) ids.push_back(doc.id);
  EXPECT_EQ(ids, (std::vector<uint64_t>{7, 8, 40, 41}));
}

TEST_F(Flush, RefusalsTouchNothing) {
  // The scratch folder's parent is shared with other programs: only a new "x" there counts.
  const bool x_was_there = std::filesystem::exists(root_.parent_path() / "x");
  // An empty batch is refused before anything is created.
  auto empty = flush_batch_with_opts(root_, kTable, std::vector<ColumnarDoc>{}, 0, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "flush_batch: empty docs");
  // A table name that climbs out of the root is refused before any folder is made, either under
  // the root or beside it.
  auto bad_name = flush_batch_with_opts(root_, "../x", rows(0, 1), 0, {});
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().message, "invalid table name ../x");
  EXPECT_FALSE(std::filesystem::exists(root_ / kTable));
  if (!x_was_there) {
    EXPECT_FALSE(std::filesystem::exists(root_.parent_path() / "x"));
  }

  // A manifest whose stat fails for another reason than "not found" is never replaced.
  std::filesystem::create_directories(root_ / kTable);
  // A symlink sits at the manifest's path; the flush must fail, keep the link in place and never
  // create the segments folder.
  std::filesystem::create_symlink("manifest.json", TableManifestFile::path_for_table(root_, kTable));
  auto looped = flush_batch_with_opts(root_, kTable, rows(0, 1), 0, {});
  ASSERT_FALSE(looped);
  EXPECT_FALSE(std::filesystem::exists(TableManifestFile::segments_dir(root_, kTable)));
  EXPECT_TRUE(std::filesystem::is_symlink(TableManifestFile::path_for_table(root_, kTable)));
}

TEST_F(Flush, DurableFlushRebuildsAnExistingRouteFile) {
  ASSERT_TRUE(flush_batch_with_opts(root_, kTable, rows(0, 3), 0, {}));
  // Without a route file none is made.
  EXPECT_FALSE(std::filesystem::exists(table_bm25_route_path(root_, kTable)));
  ASSERT_TRUE(build_bm25_route_index(root_, kTable));
  std::vector<ColumnarDoc> docs = rows(3, 2);
  // Only the first row of the second batch holds the word zebra, so only segment index 1 should
  // route it, while doc, in every row's text, routes to both.
  docs[0].text = "zebra crossing";
  ASSERT_TRUE(flush_batch_with_opts(root_, kTable, docs, 3, {}));
  auto bytes = base::read_file(table_bm25_route_path(root_, kTable));
  ASSERT_TRUE(bytes) << bytes.error().message;
  auto route = index::sparse::Bm25RouteView::open(*bytes);
  ASSERT_TRUE(route) << route.error().message;
  EXPECT_EQ(route->segments_for_query(std::vector<std::string>{"zebra"}), std::vector<uint32_t>{1});
  EXPECT_EQ(route->segments_for_query(std::vector<std::string>{"doc"}), (std::vector<uint32_t>{0, 1}));
}

TEST_F(Flush, FlushNewDocsWritesTheNewDocumentsAndTheTableIndexes) {
  index::CorpusStore corpus;
  // Forty documents with 8-float vectors are flushed from id 0; the second call passes the id
  // captured before the next add, so only the five beta documents reach the second segment.
  ASSERT_EQ(corpus.add_documents(kTable, ingest_docs(40, 8), 4, {}), 40u);
  ASSERT_TRUE(flush_new_docs(root_, kTable, corpus, 0, 4, nullptr, {}));
  const uint64_t since = corpus.next_id(kTable);
  ASSERT_EQ(corpus.add_documents(kTable, ingest_docs(5, 8, "beta"), 4, {}), 5u);
  ASSERT_TRUE(flush_new_docs(root_, kTable, corpus, since, 4, nullptr, {}));
  const TableManifestFile manifest = manifest_of(root_, kTable);
  ASSERT_EQ(manifest.segment_meta.size(), 2u);
  // The new segment starts exactly at the id captured before the second add.
  EXPECT_EQ(manifest.segment_meta[1].min_id, since);
  EXPECT_EQ(manifest.segment_meta[1].row_count, 5u);
  auto read = storage::columnar::reader::read_segment(seg("seg_00002.parquet"));
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_EQ(read->size(), 5u);
  EXPECT_EQ(read->front().text, "beta text number 0");
  EXPECT_EQ(read->front().metadata.at("k"), "0");
  // Besides segment files, flush_new_docs writes the table-wide BM25 and DiskANN files.
  EXPECT_TRUE(std::filesystem::exists(bm25_table_bin_path(root_, kTable)));
  EXPECT_TRUE(std::filesystem::exists(table_diskann_bin_path(root_, kTable)));
  // Each segment's own vector file holds its vectors: no table-wide copy of them.
  EXPECT_FALSE(std::filesystem::exists(table_vectors_bin_path(root_, kTable)));
  EXPECT_TRUE(std::filesystem::exists(segment_vectors_bin_path(root_, kTable, "seg_00002.parquet")));

  // Nothing new: nothing written.
  ASSERT_TRUE(flush_new_docs(root_, kTable, corpus, corpus.next_id(kTable), 4, nullptr, {}));
  EXPECT_EQ(manifest_of(root_, kTable).segments.size(), 2u);
}

TEST_F(Flush, IngestToColumnarDropsSparseWeightsAndEmptyVectors) {
  index::IngestDoc doc;
  doc.text = "t";
  doc.metadata["a"] = "b";
  doc.vector = std::vector<float>{};
  doc.sparse = index::sparse::SparseWeightMap{};
  // The empty vector becomes no embedding and the sparse weights are dropped, leaving only id,
  // text and metadata.
  const ColumnarDoc row = ingest_to_columnar(9, doc);
  EXPECT_EQ(row, (ColumnarDoc{9, "t", {{"a", "b"}}, std::nullopt}));
  // Starting at id 100, three documents take ids 100..102; the returned value is the number of
  // rows written.
  auto disk = flush_ingest_batch_disk_only(root_, kTable, 100, ingest_docs(3), index::IngestFlags::all());
  ASSERT_TRUE(disk) << disk.error().message;
  EXPECT_EQ(*disk, 3u);
  EXPECT_EQ(manifest_of(root_, kTable).segment_meta.at(0).max_id, 102u);
  // Unlike flush_batch, an empty batch here is no error; it reports zero rows written.
  auto none = flush_ingest_batch_disk_only(root_, kTable, 0, {}, index::IngestFlags::all());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
}

// ---- Arrow batches, passed through the C data interface as the Python layer does --------------

std::shared_ptr<arrow::RecordBatch> through_c_interface(const std::shared_ptr<arrow::RecordBatch>& batch) {
  // Exporting and re-importing through the C structs hands the engine arrays the way the Python
  // layer does; the import takes over the exported structs.
  ArrowArray array;
  ArrowSchema schema;
  EXPECT_TRUE(arrow::ExportRecordBatch(*batch, &array, &schema).ok());
  return arrow::ImportRecordBatch(&array, &schema).ValueOrDie();
}

// Builds a batch with a text column, a nullable int64 id column and a float64 list column; row i's
// vector is {0.5*i, 1, -2}, so each row differs only in its first value.
std::shared_ptr<arrow::RecordBatch> arrow_batch(std::vector<std::string> texts, std::vector<std::optional<int64_t>> ids) {
  arrow::StringBuilder text_builder;
  for (const auto& t : texts) EXPECT_TRUE(text_builder.Append(t).ok());
  arrow::Int64Builder id_builder;
  for (const auto& id : ids) EXPECT_TRUE((id ? id_builder.Append(*id) : id_builder.AppendNull()).ok());
  arrow::ListBuilder vectors(arrow::default_memory_pool(), std::make_shared<arrow::DoubleBuilder>());
  auto& values = static_cast<arrow::DoubleBuilder&>(*vectors.value_builder());
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_TRUE(vectors.Append().ok());
    EXPECT_TRUE(values.AppendValues({0.5 * static_cast<double>(i), 1.0, -2.0}).ok());
  }
  auto schema = arrow::schema({arrow::field("text", arrow::utf8()), arrow::field("id", arrow::int64()),
                               arrow::field("embedding", arrow::list(arrow::float64()))});
  return arrow::RecordBatch::Make(schema, static_cast<int64_t>(texts.size()),
                                  {text_builder.Finish().ValueOrDie(), id_builder.Finish().ValueOrDie(),
                                   vectors.Finish().ValueOrDie()});
}

TEST_F(Flush, ArrowBatchIsSortedByIdAndAnswersTheLargestId) {
  // Null ids are filled from a running id that explicit ids move forward, so b lands above 30; the
  // empty text is not written, leaving three rows.
  auto batch = through_c_interface(arrow_batch({"c", "a", "", "b"}, {30, 10, std::nullopt, std::nullopt}));
  auto done = flush_arrow_batch_disk_only(root_, kTable, 5, *batch, index::IngestFlags::all());
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->written, 3u);
  EXPECT_EQ(done->largest_id, 32u);  // c=30, a=10 (running id 32), b=32
  const auto meta = manifest_of(root_, kTable).segment_meta.at(0);
  // Sorted by id the rows are a (10), c (30), b (32); the entry's range and count follow from
  // that.
  EXPECT_EQ(meta.min_id, 10u);
  EXPECT_EQ(meta.max_id, 32u);
  EXPECT_EQ(meta.row_count, 3u);
  auto read = storage::columnar::reader::read_segment(seg("seg_00001.parquet"));
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_EQ(read->size(), 3u);
  EXPECT_EQ((*read)[0].text, "a");
  EXPECT_EQ((*read)[1].text, "c");
  EXPECT_EQ((*read)[2].text, "b");
  // c was batch row 0, so its float64 vector {0, 1, -2} comes back converted to floats.
  EXPECT_EQ((*read)[1].embedding, (std::vector<float>{0.0f, 1.0f, -2.0f}));
}

TEST_F(Flush, ArrowBatchRefusalsWriteNothing) {
  // A repeated explicit id refuses the whole batch, and the message names the id.
  auto repeated = flush_arrow_batch_disk_only(root_, kTable, 0, *through_c_interface(arrow_batch({"a", "b", "c"}, {4, 9, 4})),
                                              index::IngestFlags::all());
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().message, "Arrow batch repeats id 4");

  // Hand-damaged text column: invalid UTF-8 behind valid offsets, through the C interface.
  auto offsets = arrow::Buffer::FromVector(std::vector<int32_t>{0, 1, 3});
  auto data = arrow::Buffer::FromString(std::string("a\xff\xfe"));
  auto damaged = std::make_shared<arrow::StringArray>(2, offsets, data);
  auto schema = arrow::schema({arrow::field("text", arrow::utf8())});
  auto bad_utf8 = flush_arrow_batch_disk_only(
      root_, kTable, 0, *through_c_interface(arrow::RecordBatch::Make(schema, 2, {damaged})), index::IngestFlags::all());
  ASSERT_FALSE(bad_utf8);
  EXPECT_NE(bad_utf8.error().message.find("UTF8"), std::string::npos) << bad_utf8.error().message;
  // Offsets past the data.
  auto past = std::make_shared<arrow::StringArray>(2, arrow::Buffer::FromVector(std::vector<int32_t>{0, 1, 50}),
                                                   arrow::Buffer::FromString("ab"));
  auto bad_offsets =
      flush_arrow_batch_disk_only(root_, kTable, 0, *arrow::RecordBatch::Make(schema, 2, {past}), index::IngestFlags::all());
  ASSERT_FALSE(bad_offsets);

  // A vector column of an element type no mode takes is refused, not dropped.
  arrow::ListBuilder ints(arrow::default_memory_pool(), std::make_shared<arrow::Int16Builder>());
  ASSERT_TRUE(ints.Append().ok());
  ASSERT_TRUE(static_cast<arrow::Int16Builder&>(*ints.value_builder()).Append(1).ok());
  arrow::StringBuilder texts;
  ASSERT_TRUE(texts.Append("x").ok());
  auto int_vectors = arrow::RecordBatch::Make(
      arrow::schema({arrow::field("text", arrow::utf8()), arrow::field("embedding", arrow::list(arrow::int16()))}), 1,
      {texts.Finish().ValueOrDie(), ints.Finish().ValueOrDie()});
  auto unsupported = flush_arrow_batch_disk_only(root_, kTable, 0, *int_vectors, index::IngestFlags::all());
  ASSERT_FALSE(unsupported);
  // The message names the column's type as Arrow prints it.
  EXPECT_EQ(unsupported.error().message, "unsupported vector column type list<item: int16>");

  // Only empty texts: nothing to write.
  auto empty = flush_arrow_batch_disk_only(root_, kTable, 0, *arrow_batch({"", ""}, {1, 2}), index::IngestFlags::all());
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(empty->written, 0u);

  // After all these refusals and the empty batch, the table folder still does not exist.
  EXPECT_FALSE(std::filesystem::exists(root_ / kTable));
}

}  // namespace
}  // namespace nyvalo::engine::persist
