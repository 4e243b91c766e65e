#include "engine/persist/load.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <map>

#include "base/file_io.h"
#include "base/scratch_dir.h"
#include "engine/persist/engine_test_util.h"
#include "engine/persist/flush.h"
#include "engine/persist/flush_test_util.h"
#include "engine/index_build/index_coverage.h"
#include "engine/index_build/index_files.h"
#include "engine/index_build/table_indexes.h"
#include "engine/persist/tombstones.h"
#include "index/dense/diskann_codec.h"
#include "index/dense/hnsw_codec.h"
#include "index/dense/snapshot_blob.h"
#include "storage/columnar/writer.h"

namespace nyvalo::engine::persist {
namespace {

using namespace persist::testing;

constexpr const char* kTable = "t";

// The documents of a corpus table by id, as comparable values.
std::map<uint64_t, std::tuple<std::string, std::map<std::string, std::string>, std::vector<float>>> contents(
    const index::CorpusStore& corpus, std::string_view table) {
  std::map<uint64_t, std::tuple<std::string, std::map<std::string, std::string>, std::vector<float>>> out;
  for (const auto& [id, doc] : corpus.all_documents(table)) {
    out[id] = {doc.text, {doc.metadata.begin(), doc.metadata.end()}, doc.vector.value_or(std::vector<float>{})};
  }
  return out;
}

std::vector<uint64_t> bm25_ids(const index::CorpusStore& corpus, std::string_view query) {
  auto snapshot = corpus.bm25_snapshot(kTable);
  EXPECT_TRUE(snapshot);
  if (!snapshot) return {};
  return index::sparse::bm25_search(*snapshot, query, 1.2f, 0.75f, 10).ids;
}

class Load : public engine::testing::RootDir {
 protected:
  // Two normal flushes of documents with vectors (and sparse weights) into the corpus and disk.
  void add_and_flush(index::CorpusStore& corpus, size_t first_count, size_t second_count, size_t dim = 8) {
    add_and_flush_at(root_, corpus, first_count, second_count, dim);
  }
  void add_and_flush_at(const Path& root, index::CorpusStore& corpus, size_t first_count, size_t second_count,
                        size_t dim = 8, const std::string& word = "alpha") {
    auto first = ingest_docs(first_count, dim, word);
    for (size_t i = 0; i < first.size(); i += 3) first[i].sparse = index::sparse::SparseWeightMap{{"w", 0.5f}};
    ASSERT_EQ(corpus.add_documents(kTable, std::move(first), 4, {}), first_count);
    ASSERT_TRUE(flush_new_docs(root, kTable, corpus, 0, 4, nullptr, {}));
    if (second_count == 0) return;
    const uint64_t since = corpus.next_id(kTable);
    ASSERT_EQ(corpus.add_documents(kTable, ingest_docs(second_count, dim, "beta"), 4, {}), second_count);
    auto flushed = flush_new_docs(root, kTable, corpus, since, 4, nullptr, {});
    ASSERT_TRUE(flushed) << flushed.error().message;
    // The second flush leaves the table-level files to a checkpoint, as an engine's close writes.
    EXPECT_EQ(*flushed, TableFiles::kPending);
    ASSERT_TRUE(save_table_indexes(root, kTable, corpus, 4));
  }
};

TEST_F(Load, AddThenReopenGivesBackTheSameDocumentsAndIndexes) {
  ::setenv("NYVALO_VECTOR_CODEC", "turboquant_ip", 1);
  index::CorpusStore original;
  add_and_flush(original, 70, 12);
  ::unsetenv("NYVALO_VECTOR_CODEC");
  for (const char* file : {"bm25.bin", "sparse.bin", "diskann.bin", "shard_00.hnsw.bin", "seg_00002.vectors.tq.bin"}) {
    EXPECT_TRUE(std::filesystem::exists(indexes_dir(root_, kTable) / file)) << file;
  }
  // No file repeats another: the segments' vector files hold every vector, diskann.bin the one
  // table graph (the load below gives both graphs back from it).
  for (const char* file : {"vectors.bin", "hnsw.bin"}) {
    EXPECT_FALSE(std::filesystem::exists(indexes_dir(root_, kTable) / file)) << file;
  }
  const auto before = index_file_times(root_, kTable);

  index::CorpusStore loaded;
  auto rows = load_all(root_, loaded, nullptr);
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(*rows, 82u);
  EXPECT_EQ(contents(loaded, kTable), contents(original, kTable));
  EXPECT_EQ(bm25_ids(loaded, "beta"), bm25_ids(original, "beta"));
  EXPECT_EQ(bm25_ids(loaded, "alpha number 7"), bm25_ids(original, "alpha number 7"));
  EXPECT_EQ(loaded.sparse_snapshot(kTable), original.sparse_snapshot(kTable));
  EXPECT_EQ(loaded.hnsw_snapshot(kTable), original.hnsw_snapshot(kTable));
  EXPECT_EQ(loaded.diskann_snapshot(kTable), original.diskann_snapshot(kTable));
  EXPECT_EQ(loaded.segment_hnsw_snapshot(kTable), original.segment_hnsw_snapshot(kTable));
  ASSERT_NE(loaded.table(kTable), nullptr);
  EXPECT_EQ(loaded.table(kTable)->turboquant_segments.size(), 2u);
  EXPECT_GE(loaded.next_id(kTable), original.next_id(kTable));

  // An unchanged directory: the second open rewrites nothing.
  EXPECT_EQ(index_file_times(root_, kTable), before);
}

// Table-level files written before the last segment was committed (a crash between the manifest
// save and their rewrite) are not loaded: the graphs are rebuilt from the rows and written again
// with a coverage record that matches. Deleted ids no segment holds any more are pruned.
TEST_F(Load, StaleTableLevelFilesAreRebuiltAndTombstonesOfRowsGoneArePruned) {
  index::CorpusStore original;
  add_and_flush(original, 40, 0);
  // The second batch reaches the manifest, the table-level files stay those of the first.
  const uint64_t since = original.next_id(kTable);
  ASSERT_EQ(original.add_documents(kTable, ingest_docs(30, 8, "beta"), 4, {}), 30u);
  ASSERT_TRUE(flush_new_docs(root_, kTable, original, since, 4, nullptr, {.skip_index_save = true}));
  ASSERT_TRUE(add_tombstones(root_, kTable, std::vector<uint64_t>{3}));
  // An id no segment holds (its row was merged away before the file was rewritten): the manifest
  // keeps the largest id given.
  ASSERT_TRUE(save_tombstones(root_, kTable, {3, 500}));
  TableManifestFile given = manifest_of(root_, kTable);
  given.note_assigned_id(500);
  save_manifest(root_, kTable, given);

  index::CorpusStore loaded;
  ASSERT_TRUE(load_all(root_, loaded, nullptr));
  original.rebuild_segment_hnsw(kTable, 4);
  original.rebuild_hnsw(kTable);
  EXPECT_EQ(loaded.segment_hnsw_snapshot(kTable), original.segment_hnsw_snapshot(kTable));
  EXPECT_EQ(loaded.hnsw_snapshot(kTable), original.hnsw_snapshot(kTable));
  EXPECT_EQ(read_tombstones(root_, kTable).value(), (std::set<uint64_t>{3}));

  // What the load wrote is current: the next load rewrites nothing.
  const auto written = index_file_times(root_, kTable);
  index::CorpusStore again;
  ASSERT_TRUE(load_all(root_, again, nullptr));
  EXPECT_EQ(index_file_times(root_, kTable), written);
  EXPECT_EQ(again.segment_hnsw_snapshot(kTable), original.segment_hnsw_snapshot(kTable));
}

TEST_F(Load, EveryKindOfSaveReadsBackAlsoForTablesTooSmallForGraphs) {
  for (size_t count : {1, 3, 9, 33}) {
    SCOPED_TRACE(count);
    std::filesystem::remove_all(root_ / kTable);
    index::CorpusStore original;
    add_and_flush(original, count, 0);
    index::CorpusStore loaded;
    auto rows = load_all(root_, loaded, nullptr);
    ASSERT_TRUE(rows) << rows.error().message;
    EXPECT_EQ(*rows, count);
    EXPECT_EQ(contents(loaded, kTable), contents(original, kTable));
    // What a load rebuilt and wrote reads back too.
    index::CorpusStore again;
    auto second = load_all(root_, again, nullptr);
    ASSERT_TRUE(second) << second.error().message;
  }
}

TEST_F(Load, MissingOrEmptyRootsAndTablesWithoutSegmentsLoadNothing) {
  index::CorpusStore corpus;
  auto missing = load_all(root_ / "absent", corpus, nullptr);
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_EQ(*missing, 0u);
  std::filesystem::create_directories(root_ / "_views" / "v");
  save_manifest(root_, "empty", TableManifestFile{});
  write(root_ / "loose_file", "x");
  auto rows = load_all(root_, corpus, nullptr);
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(*rows, 0u);
  EXPECT_TRUE(corpus.tables.empty());
}

TEST_F(Load, FlushLogReplayAddsTheSegmentWithItsRealEntryAndFiles) {
  ASSERT_TRUE(flush_batch_with_opts(root_, kTable, rows(0, 5), 0, {}));
  // A flush that stopped after its log record: the file and the record, no manifest entry, no
  // index files; its ids came from an Arrow column (the record's since_id says nothing).
  std::vector<ColumnarDoc> docs = rows(100, 3, 4);
  docs[2].id = 250;
  docs[2].text = "zebra crossing";
  const Path path = segment_path(root_, kTable, "seg_00002.parquet");
  ASSERT_TRUE(storage::columnar::writer::write_segment(path, docs, false, {}));
  ASSERT_TRUE(storage::wal::append_flush(root_, kTable, "seg_00002.parquet", 5, 3, true));
  // A record whose file never got written.
  ASSERT_TRUE(storage::wal::append_flush(root_, kTable, "seg_00003.parquet", 8, 2, true));

  index::CorpusStore corpus;
  auto rows_loaded = load_all(root_, corpus, nullptr);
  ASSERT_TRUE(rows_loaded) << rows_loaded.error().message;
  EXPECT_EQ(*rows_loaded, 8u);
  const TableManifestFile manifest = manifest_of(root_, kTable);
  ASSERT_EQ(manifest.segments, (std::vector<std::string>{"seg_00001.parquet", "seg_00002.parquet"}));
  const storage::SegmentMeta& meta = manifest.segment_meta[1];
  EXPECT_EQ(meta.min_id, 100u);
  EXPECT_EQ(meta.max_id, 250u);
  EXPECT_EQ(meta.row_count, 3u);
  EXPECT_EQ(meta.byte_size, std::filesystem::file_size(path));
  EXPECT_EQ(meta.generation, 2u);
  EXPECT_TRUE(std::filesystem::exists(segment_bm25_bin_path(root_, kTable, "seg_00002.parquet")));
  EXPECT_TRUE(std::filesystem::exists(segment_bm25_lex_path(root_, kTable, "seg_00002.parquet")));
  EXPECT_TRUE(std::filesystem::exists(segment_vectors_bin_path(root_, kTable, "seg_00002.parquet")));
  EXPECT_FALSE(std::filesystem::exists(storage::wal::flush_log_path(root_, kTable)));
  ASSERT_TRUE(corpus.document_view(kTable, 250));
  EXPECT_EQ(corpus.document_view(kTable, 250)->vector.size(), 4u);
  EXPECT_EQ(bm25_ids(corpus, "zebra"), std::vector<uint64_t>{250});
}

TEST_F(Load, CompactionLogReplayFollowsTheFilesThatExist) {
  ASSERT_TRUE(flush_batch_with_opts(root_, kTable, rows(0, 2), 0, {}));
  ASSERT_TRUE(flush_batch_with_opts(root_, kTable, rows(2, 2), 2, {}));
  // Merged into seg_00003, the members deleted, the manifest not yet saved.
  ASSERT_TRUE(storage::columnar::writer::write_segment(segment_path(root_, kTable, "seg_00003.parquet"), rows(0, 4),
                                                       false, {}));
  std::filesystem::remove(segment_path(root_, kTable, "seg_00001.parquet"));
  std::filesystem::remove(segment_path(root_, kTable, "seg_00002.parquet"));
  const std::vector<std::string> removed = {"seg_00001.parquet", "seg_00002.parquet"};
  const std::vector<std::string> added = {"seg_00003.parquet"};
  const std::vector<uint8_t> tiers = {2};
  ASSERT_TRUE(storage::wal::append_compaction(root_, kTable, removed, added, tiers));
  auto changes = replay_compaction_wal(root_, kTable);
  ASSERT_TRUE(changes) << changes.error().message;
  EXPECT_EQ(*changes, 3u);
  const TableManifestFile manifest = manifest_of(root_, kTable);
  EXPECT_EQ(manifest.segments, added);
  EXPECT_EQ(manifest.segment_meta.at(0).tier, 2);
  EXPECT_FALSE(std::filesystem::exists(storage::wal::compaction_log_path(root_, kTable)));

  // While a listed file is missing the log stays; an added file that is missing is not listed.
  TableManifestFile with_missing = manifest_of(root_, kTable);
  with_missing.push_segment("seg_00004.parquet");
  save_manifest(root_, kTable, with_missing);
  ASSERT_TRUE(storage::wal::append_compaction(root_, kTable, {}, std::vector<std::string>{"seg_00009.parquet"}, {}));
  auto none = replay_compaction_wal(root_, kTable);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(*none, 0u);
  EXPECT_EQ(manifest_of(root_, kTable).segments, with_missing.segments);
  EXPECT_TRUE(std::filesystem::exists(storage::wal::compaction_log_path(root_, kTable)));
}

TEST_F(Load, DamagedDerivedFilesAreRebuiltAndOnlySparseFailsTheOpen) {
  index::CorpusStore original;
  add_and_flush(original, 40, 10);
  for (const Path& path : {segment_bm25_bin_path(root_, kTable, "seg_00002.parquet"), table_hnsw_bin_path(root_, kTable),
                           table_diskann_bin_path(root_, kTable), segment_hnsw_shard_path(root_, kTable, 1),
                           table_vectors_bin_path(root_, kTable),
                           segment_vectors_bin_path(root_, kTable, "seg_00001.parquet"), bm25_table_bin_path(root_, kTable)}) {
    write(path, "damaged");
  }
  index::CorpusStore loaded;
  auto rows = load_all(root_, loaded, nullptr);
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(*rows, 50u);
  EXPECT_EQ(contents(loaded, kTable), contents(original, kTable));
  // The damaged segment's BM25 file was rebuilt from its rows and written again.
  EXPECT_EQ(bm25_ids(loaded, "beta"), bm25_ids(original, "beta"));
  auto rewritten = load_segment_bm25_sidecar(root_, kTable, "seg_00002.parquet", nullptr);
  ASSERT_TRUE(rewritten) << rewritten.error().message;
  EXPECT_TRUE(*rewritten);
  EXPECT_TRUE(loaded.diskann_snapshot(kTable));

  write(sparse_table_bin_path(root_, kTable), "damaged");
  index::CorpusStore refused;
  EXPECT_FALSE(load_all(root_, refused, nullptr));
}

// With a record of problems (an open), a table that cannot be loaded is recorded with the table
// and the file named, left out of the corpus, and the other tables load; without it the first
// such table fails the load.
TEST_F(Load, OneTablesDamageIsRecordedAndTheOthersLoad) {
  index::CorpusStore original;
  add_and_flush(original, 20, 0);
  ASSERT_TRUE(flush_batch_with_opts(root_, "u", rows(0, 7), 0, {}));
  const Path missing = storage::TableManifestFile::segments_dir(root_, kTable) / "seg_00001.parquet";
  std::filesystem::remove(missing);

  index::CorpusStore strict;
  auto failed = load_all(root_, strict, nullptr);
  ASSERT_FALSE(failed);
  const std::string reason = "table t: " + missing.string() + ": segment file listed in manifest.json is missing";
  EXPECT_EQ(failed.error().message, reason);

  index::CorpusStore corpus;
  LoadProblems problems;
  auto rows_loaded = load_all(root_, corpus, nullptr, &problems);
  ASSERT_TRUE(rows_loaded) << rows_loaded.error().message;
  EXPECT_EQ(*rows_loaded, 7u);
  ASSERT_EQ(problems.refused.size(), 1u);
  EXPECT_EQ(problems.refused[0].first, "t");
  EXPECT_EQ(problems.refused[0].second.message, reason);
  EXPECT_EQ(corpus.table(kTable), nullptr);
  EXPECT_TRUE(problems.unwritten.empty());
}

TEST_F(Load, MissingSegmentBm25FilesAndDiskannAreRebuiltAndWritten) {
  index::CorpusStore original;
  add_and_flush(original, 40, 5);
  std::filesystem::remove(segment_bm25_bin_path(root_, kTable, "seg_00001.parquet"));
  std::filesystem::remove(table_diskann_bin_path(root_, kTable));
  index::CorpusStore loaded;
  ASSERT_TRUE(load_all(root_, loaded, nullptr));
  EXPECT_EQ(bm25_ids(loaded, "alpha"), bm25_ids(original, "alpha"));
  EXPECT_TRUE(std::filesystem::exists(segment_bm25_bin_path(root_, kTable, "seg_00001.parquet")));
  EXPECT_TRUE(std::filesystem::exists(table_diskann_bin_path(root_, kTable)));
  EXPECT_EQ(loaded.diskann_snapshot(kTable), original.diskann_snapshot(kTable));
}

TEST_F(Load, SegmentOnlyTablesLoadTheirRowCountAndKeepIdsAboveEveryUsedOne) {
  ASSERT_TRUE(flush_batch_with_opts(root_, kTable, rows(0, 10), 0, index::IngestFlags::all()));
  ASSERT_TRUE(flush_batch_with_opts(root_, kTable, rows(10, 20), 10, index::IngestFlags::all()));
  TableManifestFile manifest = manifest_of(root_, kTable);
  manifest.index_mode = storage::manifest::IndexMode::segment_only;
  save_manifest(root_, kTable, manifest);
  index::CorpusStore corpus;
  auto rows_loaded = load_all(root_, corpus, nullptr);
  ASSERT_TRUE(rows_loaded) << rows_loaded.error().message;
  EXPECT_EQ(*rows_loaded, 30u);
  ASSERT_NE(corpus.table(kTable), nullptr);
  EXPECT_EQ(corpus.table(kTable)->doc_count(), 0u);
  EXPECT_EQ(corpus.next_id(kTable), 30u);

  // A merged table whose highest ids were deleted never hands them out again.
  std::filesystem::remove_all(root_ / kTable);
  ASSERT_TRUE(flush_batch_with_opts(root_, kTable, rows(0, 5), 0, {}));
  ASSERT_TRUE(add_tombstones(root_, kTable, std::vector<uint64_t>{40}));
  TableManifestFile older = manifest_of(root_, kTable);  // written before the largest id was kept
  older.max_assigned_id.reset();
  save_manifest(root_, kTable, older);
  index::CorpusStore merged;
  ASSERT_TRUE(load_all(root_, merged, nullptr));
  EXPECT_EQ(merged.next_id(kTable), 41u);
}

// Graph files of the first layout (their vectors inside), as databases written before hold them,
// load as they did: the same graphs, nothing rewritten.
TEST_F(Load, GraphFilesHoldingTheirVectorsStillLoad) {
  index::CorpusStore original;
  add_and_flush(original, 70, 12);
  const auto diskann = original.diskann_snapshot(kTable);
  ASSERT_TRUE(diskann);
  ASSERT_TRUE(index::dense::diskann_codec::write_index_file(table_diskann_bin_path(root_, kTable), *diskann));
  const auto shards = original.segment_hnsw_snapshot(kTable);
  ASSERT_EQ(shards.size(), 4u);
  for (const auto& [shard, graph] : shards) {
    ASSERT_TRUE(index::dense::hnsw_codec::write_index_file(segment_hnsw_shard_path(root_, kTable, shard), graph));
  }
  const auto before = index_file_times(root_, kTable);

  index::CorpusStore loaded;
  ASSERT_TRUE(load_all(root_, loaded, nullptr));
  EXPECT_EQ(loaded.diskann_snapshot(kTable), diskann);
  EXPECT_EQ(loaded.hnsw_snapshot(kTable), original.hnsw_snapshot(kTable));
  EXPECT_EQ(loaded.segment_hnsw_snapshot(kTable), shards);
  EXPECT_TRUE(loaded.table(kTable)->diskann.built_here);
  EXPECT_EQ(index_file_times(root_, kTable), before);
}

// Graph files that take their vectors from the rows but were built from other ones (the same ids,
// a vector overwritten) are never filled with the rows: each is refused and counts as absent, so
// diskann.bin is rebuilt from the rows and written again, and the shard holding the changed row
// has no graph (its documents are scanned exactly), as for a damaged file.
TEST_F(Load, GraphFilesBuiltFromOtherRowsAreRefusedNotFilled) {
  const Path other = root_.parent_path() / (root_.filename().string() + "_other");
  {
    auto docs = ingest_docs(40, 8);
    (*docs[11].vector)[0] += 1.0f;
    index::CorpusStore changed;
    ASSERT_EQ(changed.add_documents(kTable, std::move(docs), 4, {}), 40u);
    ASSERT_TRUE(save_table_indexes(other, kTable, changed, 4));
  }
  index::CorpusStore original;
  add_and_flush(original, 40, 0);
  const std::vector<uint8_t> stale = base::read_file(table_diskann_bin_path(other, kTable)).value();
  std::filesystem::copy_file(table_diskann_bin_path(other, kTable), table_diskann_bin_path(root_, kTable),
                             std::filesystem::copy_options::overwrite_existing);
  for (uint32_t shard = 0; shard < 4; ++shard) {
    std::filesystem::copy_file(segment_hnsw_shard_path(other, kTable, shard), segment_hnsw_shard_path(root_, kTable, shard),
                               std::filesystem::copy_options::overwrite_existing);
  }
  std::filesystem::remove_all(other);

  index::CorpusStore loaded;
  ASSERT_TRUE(load_table(root_, kTable, loaded, nullptr));
  EXPECT_EQ(loaded.diskann_snapshot(kTable), original.diskann_snapshot(kTable));
  EXPECT_NE(base::read_file(table_diskann_bin_path(root_, kTable)).value(), stale);
  auto shards = original.segment_hnsw_snapshot(kTable);
  shards.erase(11 % 4);
  EXPECT_EQ(loaded.segment_hnsw_snapshot(kTable), shards);
}

TEST_F(Load, ARowWithAnEmptyEmbeddingIsStoredWithoutAVector) {
  std::vector<ColumnarDoc> docs = rows(0, 2);
  docs[0].embedding = std::vector<float>{};
  ASSERT_TRUE(storage::columnar::writer::write_segment(segment_path(root_, kTable, "seg_00001.parquet"), docs, false, {}));
  TableManifestFile manifest;
  manifest.push_segment("seg_00001.parquet");
  save_manifest(root_, kTable, manifest);
  index::CorpusStore corpus;
  auto rows_loaded = load_all(root_, corpus, nullptr);
  ASSERT_TRUE(rows_loaded) << rows_loaded.error().message;
  EXPECT_EQ(*rows_loaded, 2u);
  ASSERT_TRUE(corpus.document_view(kTable, 0));
  EXPECT_TRUE(corpus.document_view(kTable, 0)->vector.empty());
  EXPECT_FALSE(corpus.vector_dim(kTable));
}

// bm25.bin stands in for the merge of the segments' BM25 files only while the coverage record
// carries its checksum and it indexes exactly the rows read; then the segments' files are not
// read (a damaged one is left for the merge of a later open). Another table's bm25.bin put in
// its place, even with its checksum recorded, and a record from before checksums were kept give
// way to the merge, which rebuilds the damaged segment file. Every way gives the same index.
TEST_F(Load, Bm25BinServesTheOpenOnlyWhileItsCoverageRecordTiesItToTheRows) {
  index::CorpusStore original;
  add_and_flush(original, 70, 12);
  nyvalo::testing::ScratchDir other_dir{"nyvalo_eng_other"};
  index::CorpusStore other;
  add_and_flush_at(other_dir.path(), other, 30, 0, 8, "gamma");
  const auto recorded = read_table_index_coverage(root_, kTable);
  ASSERT_TRUE(recorded);
  ASSERT_NE(recorded->bm25_checksum, 0u);
  const auto other_record = read_table_index_coverage(other_dir.path(), kTable);
  ASSERT_TRUE(other_record);
  const Path template_root = root_ / "template";
  std::filesystem::create_directories(template_root);
  std::filesystem::copy(root_ / kTable, template_root / kTable, std::filesystem::copy_options::recursive);

  const auto take_other_bm25 = [&](const Path& root) {
    std::filesystem::copy_file(bm25_table_bin_path(other_dir.path(), kTable), bm25_table_bin_path(root, kTable),
                               std::filesystem::copy_options::overwrite_existing);
  };
  const auto record_checksum = [&](const Path& root, uint64_t checksum) {
    TableIndexCoverage coverage = *recorded;
    coverage.bm25_checksum = checksum;
    ASSERT_TRUE(record_table_index_coverage(root, kTable, coverage));
  };
  struct Case {
    const char* name;
    std::function<void(const Path&)> change;
    bool bm25_bin_serves;
  };
  const Case cases[] = {
      {"intact", [](const Path&) {}, true},
      {"another table's bm25.bin", take_other_bm25, false},
      {"another table's bm25.bin with its checksum recorded",
       [&](const Path& root) {
         take_other_bm25(root);
         record_checksum(root, other_record->bm25_checksum);
       },
       false},
      {"a record without the checksum", [&](const Path& root) { record_checksum(root, 0); }, false},
  };
  std::optional<index::sparse::Bm25Snapshot> first;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Path root = root_ / "case";
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    std::filesystem::copy(template_root / kTable, root / kTable, std::filesystem::copy_options::recursive);
    c.change(root);
    const Path segment_bm25 = segment_bm25_bin_path(root, kTable, "seg_00002.parquet");
    write(segment_bm25, "damaged");

    index::CorpusStore loaded;
    ASSERT_TRUE(load_table(root, kTable, loaded, nullptr));
    EXPECT_EQ(read(segment_bm25) == "damaged", c.bm25_bin_serves);
    EXPECT_EQ(bm25_ids(loaded, "beta"), bm25_ids(original, "beta"));
    EXPECT_EQ(bm25_ids(loaded, "alpha number 7"), bm25_ids(original, "alpha number 7"));
    EXPECT_TRUE(bm25_ids(loaded, "gamma").empty());
    const auto snapshot = loaded.bm25_snapshot(kTable);
    ASSERT_TRUE(snapshot);
    if (first) {
      EXPECT_EQ(*snapshot, *first);
    }
    first = *snapshot;
  }
}

// Rows read back are linked as their adds linked them, whether the segments hold them in id order
// or not.
TEST_F(Load, RowsReadBackAreLinkedAsTheirAddsLinkedThem) {
  index::CorpusStore original;
  add_and_flush(original, 70, 12);
  index::CorpusStore loaded;
  ASSERT_TRUE(load_table(root_, kTable, loaded, nullptr));
  ASSERT_NE(loaded.table(kTable), nullptr);
  EXPECT_EQ(loaded.table(kTable)->links.pairs(), original.table(kTable)->links.pairs());

  std::vector<ColumnarDoc> docs = rows(0, 6);
  std::swap(docs[1], docs[4]);
  ASSERT_TRUE(storage::columnar::writer::write_segment(segment_path(root_, "u", "seg_00001.parquet"), docs, false, {}));
  TableManifestFile manifest;
  manifest.push_segment("seg_00001.parquet");
  save_manifest(root_, "u", manifest);
  index::CorpusStore shuffled;
  ASSERT_TRUE(load_table(root_, "u", shuffled, nullptr));
  ASSERT_NE(shuffled.table("u"), nullptr);
  EXPECT_EQ(shuffled.table("u")->links.pairs().size(), 10u);  // 0-1-2-3-4-5, both ways
}

// The rows of the listed segments end up as storing them one by one in listed order leaves them:
// distinct ids in any order, and an id held by two segments, whose later listed row wins.
TEST_F(Load, RowsOfEverySegmentAreStoredAsInListedOrder) {
  struct Case {
    const char* table;
    std::vector<std::pair<uint64_t, uint64_t>> segments;  // (first id, count) per listed segment
  };
  const Case cases[] = {
      {"distinct", {{40, 30}, {0, 25}, {70, 3}}},
      {"overlapping", {{0, 30}, {20, 30}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    TableManifestFile manifest;
    index::CorpusStore expected;
    for (size_t s = 0; s < c.segments.size(); ++s) {
      std::vector<ColumnarDoc> docs = rows(c.segments[s].first, c.segments[s].second, 4);
      for (ColumnarDoc& doc : docs) {
        doc.text += base::format_text(" from segment {}", s);
        if (doc.id % 7 == 3) doc.embedding.reset();
      }
      const std::string name = base::format_text("seg_0000{}.parquet", s + 1);
      ASSERT_TRUE(storage::columnar::writer::write_segment(segment_path(root_, c.table, name), docs, false, {}));
      manifest.push_segment(name);
      for (ColumnarDoc& doc : docs) {
        const uint64_t id = doc.id;
        expected.insert_stored(c.table, id, columnar_to_ingest(std::move(doc)), 4);
      }
    }
    save_manifest(root_, c.table, manifest);
    expected.link_stored_neighbours(c.table);
    index::CorpusStore loaded;
    auto stored = load_table(root_, c.table, loaded, nullptr);
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_EQ(contents(loaded, c.table), contents(expected, c.table));
    const index::TableCorpus& got = *loaded.table(c.table);
    const index::TableCorpus& want = *expected.table(c.table);
    EXPECT_EQ(got.arena.ids, want.arena.ids);
    EXPECT_EQ(got.columns.ids, want.columns.ids);
    EXPECT_EQ(got.links.pairs(), want.links.pairs());
    EXPECT_EQ(got.next_id, want.next_id);
  }
}

TEST_F(Load, TheBm25InternerSettingDoesNotChangeTheMergedIndex) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(flush_batch_with_opts(root_, kTable, rows(10 * i, 10), 10 * i, {}));
  std::optional<index::sparse::Bm25Snapshot> first;
  for (const char* value : {"TRUE", "yes", "1"}) {
    ::setenv("NYVALO_BM25_INTERNER", value, 1);
    auto merged = load_merged_segment_bm25_sidecars(root_, kTable);
    ASSERT_TRUE(merged) << merged.error().message;
    ASSERT_TRUE(*merged);
    EXPECT_EQ((*merged)->doc_count, 30u);
    if (first) {
      EXPECT_EQ(**merged, *first) << value;
    }
    first = **merged;
  }
  ::unsetenv("NYVALO_BM25_INTERNER");
}

// A row's vector comes from its segment's vector file when the file is of the checked layout, its
// checksum verifies and it holds every row in row order (the rows are then read without their
// vectors); a file that holds only some rows, out of order, is compared with the rows, which win
// where they differ, and is written again from them.
TEST_F(Load, SegmentVectorFilesGiveTheVectorsOfTheRowsTheyHold) {
  const std::vector<ColumnarDoc> docs = rows(0, 6, 4);
  ASSERT_TRUE(storage::columnar::writer::write_segment(segment_path(root_, kTable, "seg_00001.parquet"), docs, false, {}));
  ASSERT_TRUE(storage::columnar::writer::write_segment(segment_path(root_, kTable, "seg_00002.parquet"), rows(6, 4, 4),
                                                       false, {}));
  TableManifestFile manifest;
  manifest.push_segment("seg_00001.parquet");
  manifest.push_segment("seg_00002.parquet");
  save_manifest(root_, kTable, manifest);
  const auto file_vector = [](uint64_t id) { return std::vector<float>{100.0f + id, 1, 2, 3}; };
  const auto save_file = [&](std::string_view segment, std::vector<uint64_t> ids) {
    index::dense::VectorSnapshot snapshot;
    snapshot.dim = 4;
    for (uint64_t id : ids) {
      snapshot.ids.push_back(id);
      for (float v : file_vector(id)) snapshot.data.push_back(v);
    }
    ASSERT_TRUE(save_segment_vector_sidecar(root_, kTable, segment, snapshot));
  };
  save_file("seg_00001.parquet", {0, 1, 2, 3, 4, 5});
  save_file("seg_00002.parquet", {9, 6});
  for (int pass = 0; pass < 2; ++pass) {
    index::CorpusStore corpus;
    auto loaded = load_all(root_, corpus, nullptr);
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(*loaded, 10u);
    const auto held = contents(corpus, kTable);
    for (uint64_t id = 0; id < 10; ++id) {
      const bool in_file = id < 6;
      const std::vector<float> want = in_file ? file_vector(id) : *rows(id, 1, 4)[0].embedding;
      EXPECT_EQ(std::get<2>(held.at(id)), want) << "pass " << pass << ", id " << id;
      EXPECT_EQ(std::get<0>(held.at(id)), rows(id, 1, 4)[0].text);
    }
  }
}

// A vector file that is not of the checked layout, or whose checksum does not verify for this
// table and segment (a flipped byte, another table's or another segment's file with the same ids),
// never gives its vectors: the rows' own are used, and the file is written again from them in the
// checked layout, so the next open reads it in place.
TEST_F(Load, UncheckedVectorFilesGiveWayToTheRowsAndAreWrittenAgainChecked) {
  const std::string segment = "seg_00001.parquet";
  const std::vector<ColumnarDoc> docs = rows(0, 6, 4);
  index::dense::VectorSnapshot own;
  own.dim = 4;
  index::dense::VectorSnapshot other = own;
  for (const ColumnarDoc& doc : docs) {
    own.ids.push_back(doc.id);
    other.ids.push_back(doc.id);
    own.data.insert(own.data.end(), doc.embedding->begin(), doc.embedding->end());
    for (float v : *doc.embedding) other.data.push_back(v + 50.0f);
  }
  const Path file = segment_vectors_bin_path(root_, kTable, segment);
  const auto flip = [&] {
    std::vector<uint8_t> bytes = base::read_file(file).value();
    bytes[bytes.size() - 40] ^= 0x10;  // a value of the last row
    ASSERT_TRUE(base::write_file_via_temp(file, bytes, "tmp"));
  };
  const auto copy_in = [&](std::string_view table, std::string_view seg, const index::dense::VectorSnapshot& s) {
    ASSERT_TRUE(save_segment_vector_sidecar(root_, table, seg, s));
    std::filesystem::create_directories(file.parent_path());
    std::filesystem::copy_file(segment_vectors_bin_path(root_, table, seg), file,
                               std::filesystem::copy_options::overwrite_existing);
  };
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"older layout", [&] { ASSERT_TRUE(index::dense::vector_codec::write_snapshot_file(file, own)); }},
      {"older layout, other values", [&] { ASSERT_TRUE(index::dense::vector_codec::write_snapshot_file(file, other)); }},
      {"flipped byte", [&] { ASSERT_TRUE(save_segment_vector_sidecar(root_, kTable, segment, own)); flip(); }},
      {"another table's", [&] { copy_in("u", segment, other); }},
      {"another segment's", [&] { copy_in(kTable, "seg_00009.parquet", other); }},
  };
  for (const auto& [name, install] : cases) {
    std::filesystem::remove_all(root_);
    ASSERT_TRUE(storage::columnar::writer::write_segment(segment_path(root_, kTable, segment), docs, false, {}));
    TableManifestFile manifest;
    manifest.push_segment(segment);
    save_manifest(root_, kTable, manifest);
    install();
    for (int pass = 0; pass < 2; ++pass) {
      index::CorpusStore corpus;
      auto loaded = load_all(root_, corpus, nullptr);
      ASSERT_TRUE(loaded) << name << ": " << loaded.error().message;
      const auto held = contents(corpus, kTable);
      for (const ColumnarDoc& doc : docs) EXPECT_EQ(std::get<2>(held.at(doc.id)), *doc.embedding) << name << ", pass " << pass;
      const std::vector<uint8_t> bytes = base::read_file(file).value();
      ASSERT_GT(bytes.size(), 8u);
      EXPECT_EQ(bytes[4], index::dense::vector_codec::kVersionChecked) << name;
      auto reread = index::dense::vector_codec::decode_snapshot(bytes, segment_file_owner(kTable, segment));
      ASSERT_TRUE(reread) << name << ": " << reread.error().message;
      EXPECT_EQ(*reread, own) << name;
    }
  }
}

}  // namespace
}  // namespace nyvalo::engine::persist
