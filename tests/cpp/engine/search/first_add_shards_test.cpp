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

// A new table's first add builds no shard graph while its table graph holds every vector: the
// files a new table shows (diskann.bin, the coverage record) are written at once, the shard
// files at close. Dense answers and scores are the same before the close built them and after a
// reopen read them back.
TEST_F(FirstAddShards, AFirstAddLeavesItsShardGraphsToTheClose) {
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

  auto answers = [&] {
    std::vector<std::pair<std::vector<uint64_t>, std::vector<float>>> out;
    for (const char* strategy : {"dense", "diskann", "vector"}) {
      for (size_t q = 0; q < 6; ++q) {
        TableSearchOptions options;
        options.table = "t";
        options.query = base::format_text("number {}", q * 31);
        options.strategy = strategy;
        options.top_k = 10;
        options.query_vector = persist::testing::test_vector(q * 31 + 3, kDim);
        auto found = run_table_search(*engine, std::move(options));
        EXPECT_TRUE(found) << found.error();
        if (!found) continue;
        out.emplace_back(found->page.ids, found->page.scores);
      }
    }
    return out;
  };
  const auto before = answers();
  reopen_engine(engine, root_);
  for (uint32_t shard = 0; shard < 4; ++shard) {
    EXPECT_TRUE(std::filesystem::exists(persist::segment_hnsw_shard_path(root_, "t", shard))) << shard;
  }
  EXPECT_EQ(answers(), before);
}

// The row bound rewrites the table-level files of a table whose shard graphs are still unbuilt
// without building them: the adds stay at the cost of their batches, the close builds them.
TEST_F(FirstAddShards, TheRowBoundLeavesUnbuiltShardGraphsToTheClose) {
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
  for (uint32_t shard = 0; shard < 4; ++shard) {
    EXPECT_TRUE(std::filesystem::exists(persist::segment_hnsw_shard_path(root_, "t", shard))) << shard;
  }
}

}  // namespace
}  // namespace nyvalo::engine
