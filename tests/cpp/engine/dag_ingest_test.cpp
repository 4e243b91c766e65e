// Ingest through the engine handle: ids that never repeat across normal adds, bulk writes, Arrow
// batches with their own ids and reopens; failed flushes; tables kept in segments only; the bulk
// mode's refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <limits>
#include <numeric>
#include <set>

#include "dag_test_util.h"
#include "engine/dag_runner.h"
#include "engine/index_build/build_status.h"
#include "engine/index_build/paths.h"
#include "engine/index_build/segment_rebuild.h"
#include "engine/persist/table_settings.h"
#include "engine/persist/engine_test_util.h"

namespace nyvalo::engine {
namespace {

using testing::arrow_batch;
using testing::docs;
using testing::open_engine;
using testing::reopen_engine;
using testing::segment_ids;
using testing::texts;

class DagIngestTest : public testing::RootDir {
 protected:
  // Every id of the table's segments is distinct and there are `expected` of them.
  void expect_distinct_ids(std::string_view table, size_t expected) {
    const std::vector<uint64_t> ids = segment_ids(root_, table);
    const std::set<uint64_t> distinct(ids.begin(), ids.end());
    EXPECT_EQ(distinct.size(), ids.size()) << "an id repeats";
    EXPECT_EQ(ids.size(), expected);
  }
};

// Each case drives the engine (reopening it when it likes) and says how many rows it wrote; every
// id across the table's segments must then be distinct.
TEST_F(DagIngestTest, IdsNeverRepeat) {
  using Engine = std::unique_ptr<DagRunner>;
  struct Case {
    const char* name;
    std::function<size_t(Engine&, const persist::Path&)> run;
  };
  const Case cases[] = {
      {"begin finish begin",
       [](Engine& e, const persist::Path&) {
         EXPECT_TRUE(e->begin_bulk_ingest("t"));
         EXPECT_TRUE(e->add_documents("t", docs(100)));
         EXPECT_TRUE(e->finish_bulk_ingest("t", false));
         EXPECT_TRUE(e->begin_bulk_ingest("t"));
         EXPECT_TRUE(e->add_documents("t", docs(50)));
         EXPECT_TRUE(e->finish_bulk_ingest("t", false));
         return size_t{150};
       }},
      {"reopen then begin",
       [](Engine& e, const persist::Path& root) {
         EXPECT_TRUE(e->begin_bulk_ingest("t"));
         EXPECT_TRUE(e->add_documents("t", docs(100)));
         EXPECT_TRUE(e->finish_bulk_ingest("t", false));
         reopen_engine(e, root);
         EXPECT_TRUE(e->begin_bulk_ingest("t"));
         EXPECT_TRUE(e->ingest_record_batch("t", *arrow_batch(texts(30, "later"))));
         EXPECT_TRUE(e->finish_bulk_ingest("t", false));
         return size_t{130};
       }},
      {"reopen during bulk",
       [](Engine& e, const persist::Path& root) {
         EXPECT_TRUE(e->begin_bulk_ingest("t"));
         EXPECT_TRUE(e->add_documents("t", docs(40)));
         reopen_engine(e, root, false);
         EXPECT_TRUE(e->resume_index_build("t", false));
         EXPECT_TRUE(e->begin_bulk_ingest("t"));
         EXPECT_TRUE(e->add_documents("t", docs(10)));
         EXPECT_TRUE(e->finish_bulk_ingest("t", false));
         return size_t{50};
       }},
      {"second begin during the mode",
       [](Engine& e, const persist::Path&) {
         EXPECT_TRUE(e->begin_bulk_ingest("t"));
         EXPECT_TRUE(e->add_documents("t", docs(20)));
         EXPECT_TRUE(e->begin_bulk_ingest("t"));
         EXPECT_TRUE(e->add_documents("t", docs(20)));
         EXPECT_TRUE(e->resume_index_build("t", false));  // keeps the bulk state
         EXPECT_TRUE(e->bulk_ingest_active("t"));
         EXPECT_TRUE(e->add_documents("t", docs(20)));
         EXPECT_TRUE(e->finish_bulk_ingest("t", false));
         return size_t{60};
       }},
      {"normal add after bulk",
       [](Engine& e, const persist::Path& root) {
         EXPECT_TRUE(e->begin_bulk_ingest("t"));
         EXPECT_TRUE(e->add_documents("t", docs(25)));
         EXPECT_TRUE(e->finish_bulk_ingest("t", false));
         EXPECT_EQ(e->add_documents("t", docs(5)).value_or(0), 5u);
         reopen_engine(e, root);
         EXPECT_EQ(e->add_documents("t", docs(5)).value_or(0), 5u);
         return size_t{35};
       }},
      {"normal adds around a reopen",
       [](Engine& e, const persist::Path& root) {
         EXPECT_TRUE(e->add_documents("t", docs(10)));
         reopen_engine(e, root, false);  // nothing in memory: the manifest gives the next id
         EXPECT_TRUE(e->add_documents("t", docs(10)));
         return size_t{20};
       }},
      {"Arrow ids 1000..1099 then batches without ids",
       [](Engine& e, const persist::Path&) {
         EXPECT_TRUE(e->begin_bulk_ingest("t"));
         std::vector<std::optional<int64_t>> ids;
         for (int64_t id = 1000; id < 1100; ++id) ids.push_back(id);
         EXPECT_EQ(e->ingest_record_batch("t", *arrow_batch(texts(100, "given"), ids)).value_or(0), 100u);
         EXPECT_EQ(e->ingest_record_batch("t", *arrow_batch(texts(40, "plain"))).value_or(0), 40u);
         EXPECT_EQ(e->add_documents("t", docs(40)).value_or(0), 40u);
         EXPECT_TRUE(e->finish_bulk_ingest("t", false));
         EXPECT_EQ(e->add_documents("t", docs(5)).value_or(0), 5u);
         return size_t{185};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root_);
    auto engine = open_engine(root_);
    const size_t rows = c.run(engine, root_);
    expect_distinct_ids("t", rows);
  }
}

TEST_F(DagIngestTest, BulkBatchesTakeConsecutiveIdsInNewSegments) {
  auto engine = open_engine(root_);
  ASSERT_TRUE(engine->begin_bulk_ingest("t"));
  EXPECT_TRUE(engine->bulk_ingest_active("t"));
  EXPECT_EQ(engine->add_documents("t", docs(100)).value_or(0), 100u);
  EXPECT_EQ(engine->add_documents("t", docs(50)).value_or(0), 50u);
  EXPECT_TRUE(engine->bulk_ingest_active("t"));
  EXPECT_EQ(engine->corpus().table("t")->doc_count(), 0u);  // nothing entered memory
  EXPECT_EQ(testing::segment_count(root_, "t"), 2u);
  std::vector<uint64_t> ids = segment_ids(root_, "t");
  std::vector<uint64_t> expected(150);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(ids, expected);

  ASSERT_TRUE(engine->finish_bulk_ingest("t", false));
  EXPECT_FALSE(engine->bulk_ingest_active("t"));
  EXPECT_EQ(engine->finish_bulk_ingest("t", false).error().message, "table t is not in bulk ingest mode");
  const auto status = index_build_status::read_index_build_status(root_, "t");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, index_build_status::IndexBuildState::kReady);
  EXPECT_TRUE(std::filesystem::exists(persist::segment_bm25_bin_path(root_, "t", "seg_00001.parquet")));
  EXPECT_EQ(engine->table_row_count("t").value_or(0), 150u);
}

// A finish that fails (its index build, or the compaction asked for) leaves the table in bulk
// mode: searches still wait, and finishing again builds it; the rows and their ids are kept.
TEST_F(DagIngestTest, AFailedFinishStaysInBulkModeAndFinishesAgain) {
  struct Case {
    const char* step;
    bool compact;
  };
  const Case cases[] = {{"finalize.segment_files", false}, {"finalize.segment_files", true},
                        {"compact.segment_files", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(base::format_text("{} compact {}", c.step, c.compact));
    const persist::Path root = root_ / base::format_text("{}{}", c.step, c.compact ? "_compact" : "");
    auto engine = open_engine(root);
    ASSERT_TRUE(engine->begin_bulk_ingest("t"));
    ASSERT_EQ(engine->add_documents("t", docs(40)).value_or(0), 40u);
    ASSERT_EQ(engine->add_documents("t", docs(20, "beta")).value_or(0), 20u);
    {
      testing::EnvGuard fail("NYVALO_TEST_FAIL_AT", c.step);
      const Status failed = engine->finish_bulk_ingest("t", c.compact);
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().message, std::string("injected failure at ") + c.step);
    }
    EXPECT_TRUE(engine->bulk_ingest_active("t"));
    EXPECT_EQ(engine->ensure_table_queryable("t").error().message, "bulk ingest in progress for table t");
    ASSERT_EQ(engine->add_documents("t", docs(5, "gamma")).value_or(0), 5u);  // still a bulk write

    ASSERT_TRUE(engine->finish_bulk_ingest("t", c.compact));
    EXPECT_FALSE(engine->bulk_ingest_active("t"));
    EXPECT_TRUE(engine->ensure_table_queryable("t"));
    EXPECT_EQ(index_build_status::read_index_build_status(root, "t")->state,
              index_build_status::IndexBuildState::kReady);
    EXPECT_EQ(engine->table_row_count("t").value_or(0), 65u);
    if (c.compact) {
      EXPECT_LT(testing::segment_count(root, "t"), 3u);  // the compaction ran
    }
    ASSERT_EQ(engine->add_documents("t", docs(1, "delta")).value_or(0), 1u);
    std::vector<uint64_t> ids = segment_ids(root, "t");
    std::sort(ids.begin(), ids.end());
    std::vector<uint64_t> expected(66);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(ids, expected);
  }
}

// A bulk batch gets its BM25 and vector files while it is written (so a bulk ingest never
// finished is searchable); the index build keeps them, and they hold the same bytes as files built
// from the segment read back.
TEST_F(DagIngestTest, BulkBm25FilesMatchAFreshBuildFromTheSegments) {
  auto with_vectors = [](const std::vector<std::string>& rows) {
    auto batch = arrow_batch(rows);
    arrow::ListBuilder list(arrow::default_memory_pool(), std::make_shared<arrow::FloatBuilder>());
    auto& values = static_cast<arrow::FloatBuilder&>(*list.value_builder());
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_TRUE(list.Append().ok());
      EXPECT_TRUE(values.AppendValues({static_cast<float>(i), 1.0f}).ok());
    }
    return batch->AddColumn(1, "embedding", list.Finish().ValueOrDie()).ValueOrDie();
  };
  auto engine = open_engine(root_);
  ASSERT_TRUE(engine->begin_bulk_ingest("t"));
  ASSERT_TRUE(engine->ingest_record_batch("t", *arrow_batch(texts(60, "alpha beta"))));
  ASSERT_TRUE(engine->ingest_record_batch("t", *arrow_batch({"caf\u00e9 na\u00efve", "", "alpha alpha gamma"})));
  ASSERT_TRUE(engine->ingest_record_batch("t", *with_vectors(texts(20, "delta"))));
  const std::string names[] = {"seg_00001.parquet", "seg_00002.parquet", "seg_00003.parquet"};
  EXPECT_TRUE(std::filesystem::exists(persist::segment_bm25_bin_path(root_, "t", names[0])));
  EXPECT_TRUE(std::filesystem::exists(persist::segment_bm25_bin_path(root_, "t", names[2])));
  EXPECT_TRUE(std::filesystem::exists(persist::segment_vectors_bin_path(root_, "t", names[2])));
  ASSERT_TRUE(engine->finish_bulk_ingest("t", false));
  EXPECT_TRUE(std::filesystem::exists(persist::segment_vectors_bin_path(root_, "t", names[2])));

  auto bytes = [&](const persist::Path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto sidecars = [&] {
    std::vector<std::string> out;
    for (const std::string& name : names) {
      out.push_back(bytes(persist::segment_bm25_bin_path(root_, "t", name)));
      out.push_back(bytes(persist::segment_bm25_lex_path(root_, "t", name)));
    }
    return out;
  };
  const std::vector<std::string> kept = sidecars();
  for (const std::string& file : kept) EXPECT_FALSE(file.empty());
  const auto built = index_build_status::read_build_manifest(root_, "t");
  ASSERT_EQ(built.segments.size(), 3u);
  for (const auto& record : built.segments) EXPECT_TRUE(record.sparse_done) << record.segment;
  persist::SegmentRebuildOptions fresh;
  fresh.skip_up_to_date = false;
  fresh.progress = false;
  ASSERT_TRUE(persist::rebuild_segment_sidecars(root_, "t", fresh));
  EXPECT_EQ(sidecars(), kept);
}

TEST_F(DagIngestTest, RecordBatchRefusalsWriteNothing) {
  auto engine = open_engine(root_);
  EXPECT_EQ(engine->add_documents("t", {}).value_or(9), 0u);
  EXPECT_EQ(engine->ingest_record_batch("t", *arrow_batch({})).value_or(9), 0u);
  EXPECT_EQ(engine->corpus().table("t"), nullptr);

  EXPECT_EQ(engine->ingest_record_batch("t", *arrow_batch({"a"})).error().message,
            "ingest_record_batch requires bulk ingest mode");
  EXPECT_FALSE(std::filesystem::exists(root_ / "t"));

  auto memory = DagRunner::create();
  EXPECT_EQ(memory->ingest_record_batch("t", *arrow_batch({"a"})).error().message,
            "ingest_record_batch requires a local on-disk database");
  EXPECT_EQ(memory->resume_index_build("t", false).error().message, "resume_index_build requires a local on-disk database");
}

// Without a database directory, bulk mode keeps documents in memory with every flag set and the
// finish fails after leaving the mode.
TEST_F(DagIngestTest, InMemoryBulkMode) {
  auto engine = DagRunner::create();
  ASSERT_TRUE(engine->begin_bulk_ingest("t"));
  EXPECT_EQ(engine->add_documents("t", docs(40, "alpha", 4)).value_or(0), 40u);
  const index::TableCorpus* held = engine->corpus().table("t");
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->doc_count(), 40u);
  EXPECT_EQ(held->bm25.doc_count, 0u);  // skip_bm25
  EXPECT_EQ(held->hnsw.get(), nullptr);   // graphs deferred
  EXPECT_EQ(engine->finish_bulk_ingest("t", false).error().message, "finish_bulk_ingest requires a local on-disk database");
  EXPECT_FALSE(engine->bulk_ingest_active("t"));
}

// A flush that fails before its segment reaches the manifest takes the documents out of memory
// again and the add fails; one that fails after the commit keeps them and the add succeeds.
TEST_F(DagIngestTest, FailedFlushUndoesOnlyUncommittedDocuments) {
  auto engine = open_engine(root_);
  ASSERT_TRUE(engine->add_documents("t", docs(3)));
  // The segments folder replaced by a file: the segment cannot be written.
  std::filesystem::remove_all(root_ / "t" / "segments");
  write(root_ / "t" / "segments", "blocked");
  auto failed = engine->add_documents("t", docs(4, "lost"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(engine->corpus().table("t")->doc_count(), 3u);
  const uint64_t lost[] = {3, 4, 5, 6};
  EXPECT_TRUE(engine->fetch_documents("t", lost).value().empty());

  std::filesystem::remove(root_ / "t" / "segments");
  auto other = open_engine(root_ / "other");
  ASSERT_TRUE(other->add_documents("u", docs(3)));
  // The table-level BM25 file replaced by a folder: the commit happened, the rewrite after fails.
  std::filesystem::remove(persist::bm25_table_bin_path(root_ / "other", "u"));
  std::filesystem::create_directories(persist::bm25_table_bin_path(root_ / "other", "u") / "x");
  EXPECT_EQ(other->add_documents("u", docs(2, "kept")).value_or(0), 2u);
  EXPECT_EQ(other->corpus().table("u")->doc_count(), 5u);
  EXPECT_EQ(segment_ids(root_ / "other", "u"), (std::vector<uint64_t>{0, 1, 2, 3, 4}));
}

// A deleted id is never given again: not after the compaction that drops its row, nor after a
// reopen that finds no row holding an id as large.
TEST_F(DagIngestTest, DeletedIdsAreNotGivenAgainAfterCompactionAndReopen) {
  {
    auto engine = open_engine(root_);
    ASSERT_EQ(engine->add_documents("t", docs(5)).value_or(0), 5u);
    ASSERT_EQ(engine->add_documents("t", docs(2)).value_or(0), 2u);
    const uint64_t highest[] = {5, 6};
    ASSERT_EQ(engine->delete_by_ids("t", highest).value_or(0), 2u);
    ASSERT_TRUE(engine->compact_table("t", true));
    EXPECT_EQ(segment_ids(root_, "t"), (std::vector<uint64_t>{0, 1, 2, 3, 4}));
  }
  auto engine = open_engine(root_);
  EXPECT_EQ(engine->next_document_id("t").value_or(0), 7u);
  ASSERT_EQ(engine->add_documents("t", docs(1)).value_or(0), 1u);
  EXPECT_EQ(segment_ids(root_, "t"), (std::vector<uint64_t>{0, 1, 2, 3, 4, 7}));
  EXPECT_EQ(engine->table_row_count("t").value_or(0), 6u);
}

// A table kept in segments only takes normal adds as new segments with their files; scans and
// counts see the old and the new rows.
TEST_F(DagIngestTest, AddToSegmentOnlyTableWritesASegment) {
  auto engine = open_engine(root_);
  ASSERT_TRUE(engine->begin_bulk_ingest("t"));
  ASSERT_TRUE(engine->ingest_record_batch("t", *arrow_batch(texts(30, "old"))));
  ASSERT_TRUE(engine->finish_bulk_ingest("t", false));
  EXPECT_EQ(engine->add_documents("t", docs(7, "new")).value_or(0), 7u);
  EXPECT_EQ(engine->corpus().table("t")->doc_count(), 0u);
  EXPECT_EQ(testing::segment_count(root_, "t"), 2u);
  EXPECT_TRUE(std::filesystem::exists(persist::segment_bm25_bin_path(root_, "t", "seg_00002.parquet")));
  EXPECT_EQ(engine->table_row_count("t").value_or(0), 37u);
  std::set<uint64_t> seen;
  ASSERT_TRUE(engine->scan_table_id_metadata("t", [&](uint64_t id, const auto&) { seen.insert(id); }));
  EXPECT_EQ(seen.size(), 37u);
  EXPECT_EQ(*seen.rbegin(), 36u);
}

std::shared_ptr<arrow::RecordBatch> batch_with_unsigned_ids(const std::vector<std::string>& texts,
                                                            const std::vector<uint64_t>& ids) {
  arrow::StringBuilder text_builder;
  arrow::UInt64Builder id_builder;
  for (const std::string& text : texts) EXPECT_TRUE(text_builder.Append(text).ok());
  for (const uint64_t id : ids) EXPECT_TRUE(id_builder.Append(id).ok());
  return arrow::RecordBatch::Make(
      arrow::schema({arrow::field("text", arrow::utf8()), arrow::field("id", arrow::uint64())}),
      static_cast<int64_t>(texts.size()), {text_builder.Finish().ValueOrDie(), id_builder.Finish().ValueOrDie()});
}

// Ids no document may carry are refused with nothing written, and so is the one just below the end
// marker, which would leave no id for the next document.
TEST_F(DagIngestTest, IdsPastTheLastAreRefused) {
  constexpr uint64_t kLast = std::numeric_limits<uint64_t>::max();
  auto engine = open_engine(root_);
  ASSERT_TRUE(engine->begin_bulk_ingest("t"));
  EXPECT_EQ(engine->ingest_record_batch("t", *arrow_batch({"a", "b"}, {5, -2})).error().message,
            "Arrow batch id -2 at row 1 is negative");
  EXPECT_EQ(engine->ingest_record_batch("t", *batch_with_unsigned_ids({"a"}, {kLast})).error().message,
            "Arrow batch id 18446744073709551615 at row 0 is at or above the end marker 18446744073709551615");
  EXPECT_TRUE(segment_ids(root_, "t").empty());
  EXPECT_EQ(engine->ingest_record_batch("t", *batch_with_unsigned_ids({"a"}, {kLast - 1})).error().message,
            "Arrow batch id 18446744073709551614 at row 0 leaves no id for the next document below the end "
            "marker 18446744073709551615");
  auto written = engine->ingest_record_batch("t", *batch_with_unsigned_ids({"last"}, {kLast - 2}));
  ASSERT_TRUE(written) << written.error().message;
  ASSERT_TRUE(engine->add_documents("t", docs(1)));  // the last id, kLast - 1
  EXPECT_EQ(engine->add_documents("t", docs(1)).error().message, "document ids exhausted for table t");
  EXPECT_EQ(engine->ingest_record_batch("t", *arrow_batch({"more"})).error().message, "document ids exhausted for table t");
  expect_distinct_ids("t", 2);
}

// Within one bulk ingest no id is written twice: a batch that repeats an id of an earlier batch
// (given by an id column or by the engine) is refused whole, with the text of a repeat inside one
// batch; the rows stay countable and distinct.
TEST_F(DagIngestTest, AnIdRepeatedAcrossBulkBatchesIsRefused) {
  auto engine = open_engine(root_);
  ASSERT_TRUE(engine->begin_bulk_ingest("t"));
  ASSERT_EQ(engine->ingest_record_batch("t", *arrow_batch({"a", "b", "c"}, {1, 2, 3})).value_or(0), 3u);
  ASSERT_EQ(engine->ingest_record_batch("t", *arrow_batch({"d", "e"})).value_or(0), 2u);  // ids 4 and 5
  EXPECT_EQ(engine->ingest_record_batch("t", *arrow_batch({"f", "g"}, {9, 3})).error().message, "Arrow batch repeats id 3");
  EXPECT_EQ(engine->ingest_record_batch("t", *arrow_batch({"h"}, {5})).error().message, "Arrow batch repeats id 5");
  EXPECT_EQ(engine->ingest_record_batch("t", *arrow_batch({"i", "j"}, {8, 8})).error().message, "Arrow batch repeats id 8");
  ASSERT_EQ(engine->add_documents("t", docs(2)).value_or(0), 2u);  // ids 6 and 7
  EXPECT_EQ(engine->ingest_record_batch("t", *arrow_batch({"k"}, {7})).error().message, "Arrow batch repeats id 7");
  ASSERT_EQ(engine->ingest_record_batch("t", *arrow_batch({"l"}, {8})).value_or(0), 1u);
  ASSERT_TRUE(engine->finish_bulk_ingest("t", false));
  EXPECT_EQ(engine->table_row_count("t").value_or(0), 8u);
  expect_distinct_ids("t", 8);
}

// A vector whose length differs from the table's is refused before anything is written, in and
// out of bulk ingest; Arrow batches are held to the length the bulk writes stored.
TEST_F(DagIngestTest, VectorsOfAnotherLengthAreRefused) {
  auto engine = open_engine(root_);
  auto with_vector = [](std::vector<float> v) {
    index::IngestDoc doc;
    doc.text = "vector text";
    doc.vector = std::move(v);
    return doc;
  };
  std::vector<index::IngestDoc> first;
  first.push_back(with_vector({1, 2, 3}));
  first.push_back(with_vector({}));  // an empty vector is none
  ASSERT_EQ(engine->add_documents("t", std::move(first)).value_or(0), 2u);
  std::vector<index::IngestDoc> longer;
  longer.push_back(with_vector({1, 2, 3}));
  longer.push_back(with_vector({1, 2, 3, 4}));
  EXPECT_EQ(engine->add_documents("t", std::move(longer)).error().message,
            "vector of document 1 has length 4, the table's vectors have length 3");
  EXPECT_EQ(engine->table_row_count("t").value_or(0), 2u);

  ASSERT_TRUE(engine->begin_bulk_ingest("b"));
  std::vector<index::IngestDoc> bulk;
  bulk.push_back(with_vector({1, 2}));
  ASSERT_EQ(engine->add_documents("b", std::move(bulk)).value_or(0), 1u);
  std::vector<index::IngestDoc> other;
  other.push_back(with_vector({1, 2, 3}));
  EXPECT_EQ(engine->add_documents("b", std::move(other)).error().message,
            "vector of document 0 has length 3, the table's vectors have length 2");
  ASSERT_TRUE(engine->finish_bulk_ingest("b", false));
  EXPECT_EQ(engine->table_row_count("b").value_or(0), 1u);
}

// The engine checks an add's documents itself, before anything is written, and says what kind of
// refusal it is: a declared value that does not read, a vector of another length, a vector value
// that is not finite.
TEST_F(DagIngestTest, AddRefusesItsOwnInputByKind) {
  auto engine = open_engine(root_);
  ASSERT_TRUE(persist::ensure_table_on_disk(root_, "t"));
  ASSERT_TRUE(persist::set_table_column_types(root_, "t", {{"n", core::ColumnTypeSpec{core::ColumnType::Int, {}}}}));
  ASSERT_TRUE(engine->add_documents("t", docs(2, "kept", 3)));
  struct Case {
    const char* name;
    std::function<void(index::IngestDoc&)> spoil;
    ErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"declared value", [](index::IngestDoc& d) { d.metadata.insert_or_assign("n", "four"); },
       ErrorKind::kInvalidValue, "field 'n' value 'four' is not a valid int"},
      {"vector length", [](index::IngestDoc& d) { d.vector = std::vector<float>{1.0f, 2.0f}; },
       ErrorKind::kInvalidInput, "vector of document 1 has length 2, the table's vectors have length 3"},
      {"infinite value", [](index::IngestDoc& d) { d.vector = std::vector<float>{1.0f, INFINITY, 0.0f}; },
       ErrorKind::kInvalidInput, "vector value inf at position 1 of document 1 is not a finite number"},
      {"nan value", [](index::IngestDoc& d) { d.vector = std::vector<float>{NAN, 0.0f, 0.0f}; },
       ErrorKind::kInvalidInput, "vector value nan at position 0 of document 1 is not a finite number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<index::IngestDoc> batch = docs(2, "refused", 3);
    c.spoil(batch[1]);
    auto added = engine->add_documents("t", std::move(batch));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().kind, c.kind);
    EXPECT_EQ(added.error().message, c.message);
    EXPECT_EQ(engine->corpus().table("t")->doc_count(), 2u);
    expect_distinct_ids("t", 2);
  }
}

// One bulk call of several batches is checked whole: a later batch's refusal writes nothing of the
// earlier ones.
TEST_F(DagIngestTest, ABulkCallIsCheckedWhole) {
  auto engine = open_engine(root_);
  ASSERT_TRUE(engine->add_documents("t", docs(3)));  // ids 0, 1, 2
  ASSERT_TRUE(engine->begin_bulk_ingest("t"));
  const std::vector<std::shared_ptr<arrow::RecordBatch>> batches = {arrow_batch({"a", "b"}, {10, 11}),
                                                                    arrow_batch({"c"}, {1})};
  auto written = engine->ingest_record_batches("t", batches);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, ErrorKind::kInvalidInput);
  EXPECT_EQ(written.error().message, "Arrow batch repeats id 1");
  expect_distinct_ids("t", 3);
  const std::vector<std::shared_ptr<arrow::RecordBatch>> fine = {arrow_batch({"a", "b"}, {10, 11}),
                                                                 arrow_batch({"c"}, {5})};
  EXPECT_EQ(engine->ingest_record_batches("t", fine).value_or(0), 3u);
  expect_distinct_ids("t", 6);
}

}  // namespace
}  // namespace nyvalo::engine
