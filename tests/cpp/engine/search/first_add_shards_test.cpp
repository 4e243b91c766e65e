// Searches of a table whose first add left its shard graphs to the next checkpoint.
#include <gtest/gtest.h>

#include <filesystem>
#include <utility>
#include <vector>

#include "base/text_format.h"
#include "engine/dag_runner.h"
#include "engine/dag_test_util.h"
#include "engine/persist/engine_test_util.h"
#include "engine/persist/flush_test_util.h"
#include "engine/index_build/index_coverage.h"
#include "engine/index_build/paths.h"
#include "engine/index_build/table_indexes.h"
#include "engine/search/table_search.h"

namespace nyvalo::engine {
namespace {

using testing::docs;
using testing::open_engine;
using testing::reopen_engine;

class FirstAddShards : public testing::RootDir {};

// Dense, DiskANN and vector answers (ids and scores) of a few query vectors.
std::vector<std::pair<std::vector<uint64_t>, std::vector<float>>> dense_answers(DagRunner& engine, size_t dim) {
  std::vector<std::pair<std::vector<uint64_t>, std::vector<float>>> out;
  for (const char* strategy : {"dense", "diskann", "vector"}) {
    for (size_t q = 0; q < 6; ++q) {
      TableSearchOptions options;
      options.table = "t";
      options.query = base::format_text("number {}", q * 31);
      options.strategy = strategy;
      options.top_k = 10;
      options.query_vector = persist::testing::test_vector(q * 31 + 3, dim);
      auto found = run_table_search(engine, std::move(options));
      EXPECT_TRUE(found) << found.error().message;
      if (!found) continue;
      out.emplace_back(found->page.ids, found->page.scores);
    }
  }
  return out;
}

bool any_shard_file(const persist::Path& root) {
  for (uint32_t shard = 0; shard < 4; ++shard) {
    if (std::filesystem::exists(persist::segment_hnsw_shard_path(root, "t", shard))) return true;
  }
  return false;
}

// A new table's first add builds no shard graph while its table graph holds every vector: the
// files a new table shows (diskann.bin, the coverage record) are written at once. Neither the
// close nor the reopen builds them: the dense step walks the table graph, and answers and scores
// are the same after the reopen.
TEST_F(FirstAddShards, AFirstAddLeavesItsShardGraphsUnbuiltAcrossAReopen) {
  constexpr size_t kDim = 16;
  auto engine = open_engine(root_);
  ASSERT_TRUE(engine->add_documents("t", docs(200, "alpha", kDim)));
  EXPECT_TRUE(std::filesystem::exists(persist::table_diskann_bin_path(root_, "t")));
  const auto covered = persist::read_table_index_coverage(root_, "t");
  ASSERT_TRUE(covered);
  EXPECT_EQ(covered->rows, 200u);
  for (uint32_t shard = 0; shard < 4; ++shard) {
    EXPECT_FALSE(std::filesystem::exists(persist::segment_hnsw_shard_path(root_, "t", shard))) << shard;
  }
  EXPECT_TRUE(engine->corpus().table("t")->segment_hnsw.empty()) << "the add built shard graphs";
  EXPECT_TRUE(engine->corpus().has_segment_hnsw("t"));

  auto answers = [&] { return dense_answers(*engine, kDim); };
  const auto before = answers();
  reopen_engine(engine, root_);
  EXPECT_FALSE(any_shard_file(root_)) << "the close built the shard graphs";
  EXPECT_TRUE(engine->corpus().table("t")->segment_graphs_wait(4)) << "the open built the shard graphs";
  EXPECT_EQ(answers(), before);
}

// The row bound rewrites the table-level files of a table whose shard graphs are still unbuilt
// without building them: the adds stay at the cost of their batches, and the close too.
TEST_F(FirstAddShards, TheRowBoundLeavesUnbuiltShardGraphsUnbuilt) {
  constexpr size_t kDim = 4;
  auto engine = open_engine(root_);
  ASSERT_TRUE(engine->add_documents("t", docs(300, "alpha", kDim)));
  ASSERT_TRUE(engine->add_documents("t", docs(persist::kCheckpointRows, "beta", kDim)));
  const auto covered = persist::read_table_index_coverage(root_, "t");
  ASSERT_TRUE(covered);
  EXPECT_EQ(covered->rows, 300u + persist::kCheckpointRows) << "the bound did not write the files";
  EXPECT_TRUE(engine->corpus().table("t")->segment_hnsw.empty()) << "the bound built shard graphs";
  for (uint32_t shard = 0; shard < 4; ++shard) {
    EXPECT_FALSE(std::filesystem::exists(persist::segment_hnsw_shard_path(root_, "t", shard))) << shard;
  }
  reopen_engine(engine, root_);
  EXPECT_FALSE(any_shard_file(root_)) << "the close built the shard graphs";
}

// After a reopen the shard graphs keep waiting through adds and closes (the answers find the new
// rows and stay the same across the next reopen); an explicit index build builds and writes them.
TEST_F(FirstAddShards, ShardGraphsWaitAfterAReopenUntilAnIndexBuildAsksForThem) {
  constexpr size_t kDim = 16;
  auto engine = open_engine(root_);
  ASSERT_TRUE(engine->add_documents("t", docs(200, "alpha", kDim)));
  reopen_engine(engine, root_);
  std::vector<index::IngestDoc> more = docs(40, "beta", kDim);
  more.back().vector = std::vector<float>(kDim, 5.0f);  // id 239, far above every other dot product
  ASSERT_TRUE(engine->add_documents("t", std::move(more)));
  const auto before = dense_answers(*engine, kDim);
  TableSearchOptions newest;
  newest.table = "t";
  newest.strategy = "dense";
  newest.top_k = 1;
  newest.query_vector = std::vector<float>(kDim, 5.0f);
  auto found = run_table_search(*engine, std::move(newest));
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->page.ids, std::vector<uint64_t>{239});
  reopen_engine(engine, root_);
  EXPECT_FALSE(any_shard_file(root_));
  EXPECT_TRUE(engine->corpus().table("t")->segment_graphs_wait(4));
  EXPECT_EQ(dense_answers(*engine, kDim), before);

  ASSERT_TRUE(engine->create_index("t", "HNSW"));
  EXPECT_EQ(engine->corpus().table("t")->segment_hnsw.size(), 4u);
  for (uint32_t shard = 0; shard < 4; ++shard) {
    EXPECT_TRUE(std::filesystem::exists(persist::segment_hnsw_shard_path(root_, "t", shard))) << shard;
  }
  EXPECT_EQ(dense_answers(*engine, kDim), before);

  // The next add lets them go again, and the close removes their files.
  ASSERT_TRUE(engine->add_documents("t", docs(10, "gamma", kDim)));
  EXPECT_TRUE(engine->corpus().table("t")->segment_graphs_wait(4));
  const auto added = dense_answers(*engine, kDim);
  reopen_engine(engine, root_);
  EXPECT_FALSE(any_shard_file(root_));
  EXPECT_EQ(dense_answers(*engine, kDim), added);
}

// Shard graphs a first add too small for a table graph built (or left empty) are let go once the
// table graph holds every vector, so the close does not extend them by every later row.
TEST_F(FirstAddShards, AFirstAddTooSmallForATableGraphLeavesNoShardGraphToTheClose) {
  constexpr size_t kDim = 16;
  // 12 rows leave every shard below a graph's fewest nodes; 30 give shards 0 and 1 a graph.
  for (const auto& [first, graphs] : {std::pair<size_t, size_t>{12, 0}, {30, 2}}) {
    SCOPED_TRACE(first);
    std::filesystem::remove_all(root_);
    auto engine = open_engine(root_);
    ASSERT_TRUE(engine->add_documents("t", docs(first, "alpha", kDim)));
    EXPECT_EQ(engine->corpus().table("t")->segment_hnsw.size(), graphs);
    ASSERT_TRUE(engine->add_documents("t", docs(200, "beta", kDim)));
    EXPECT_TRUE(engine->corpus().table("t")->segment_graphs_wait(4));
    const auto before = dense_answers(*engine, kDim);
    reopen_engine(engine, root_);
    EXPECT_FALSE(any_shard_file(root_));
    EXPECT_EQ(dense_answers(*engine, kDim), before);
  }
}

// Table-level files that no longer match the rows (no coverage record) are rewritten at the open
// with the shard graphs still waiting, and the answers stay those before the close.
TEST_F(FirstAddShards, AnOpenRewritingStaleFilesLeavesTheShardGraphsWaiting) {
  constexpr size_t kDim = 16;
  auto engine = open_engine(root_);
  ASSERT_TRUE(engine->add_documents("t", docs(200, "alpha", kDim)));
  const auto before = dense_answers(*engine, kDim);
  engine.reset();
  ASSERT_TRUE(std::filesystem::remove(persist::table_index_coverage_path(root_, "t")));
  engine = open_engine(root_);
  EXPECT_TRUE(persist::read_table_index_coverage(root_, "t")) << "the open did not rewrite the files";
  EXPECT_FALSE(any_shard_file(root_));
  EXPECT_TRUE(engine->corpus().table("t")->segment_graphs_wait(4));
  EXPECT_EQ(dense_answers(*engine, kDim), before);
}

}  // namespace
}  // namespace nyvalo::engine
