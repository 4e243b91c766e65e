/*
 * Checks the table text helpers (describe, create, alter), the build settings read from the
 * environment, and the vector snapshots built from columnar documents. Each test calls the
 * functions directly and compares exact strings or numbers. The settings test nests scoped
 * variable guards, so each check sees whatever variables the scopes around it still hold. A
 * process-wide thread limit, set and lifted within that test, changes the pool sizes and TBB's
 * parallelism between its checks.
 */
#include <gtest/gtest.h>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "engine/index_build/build_settings.h"
#include "engine/persist/ddl_text.h"
#include "engine/index_build/vector_snapshots.h"

namespace nyvalo::engine::persist {
namespace {

// Builds a column type spec; the dimension is given only for vector columns, as in vector(4)
// below.
core::ColumnTypeSpec type(core::ColumnType t, std::optional<uint32_t> dim = std::nullopt) { return {t, dim}; }

TEST(DdlText, DescribeCreateAndAlter) {
  // The fourth argument fills the segments line and the fifth a segment_workers line: only the one
  // that is set is printed, and missing vector dimension and indexes both print none.
  EXPECT_EQ(format_describe_table("t", 3, std::nullopt, 2, std::nullopt, {}, {}),
            "table: t\nrows: 3\nvector_dim: none\nsegments: 2\nindexes: none");
  const ColumnTypeList columns = {{"title", type(core::ColumnType::Text)},
                                  {"emb", type(core::ColumnType::Vector, 4)}};
  // Column types come last, in their own indented block, each as name then type, with a vector's
  // dimension in parentheses.
  EXPECT_EQ(format_describe_table("t", 3, 8, std::nullopt, 4, {"bm25.bin", "hnsw.bin"}, columns),
            "table: t\nrows: 3\nvector_dim: 8\nsegment_workers: 4\nindexes: bm25.bin, hnsw.bin\n"
            "column_types:\n  title text\n  emb vector(4)");
  EXPECT_EQ(format_create_table_ddl("t", {}, "HYBRID"), "CREATE TABLE t USING HYBRID");
  EXPECT_EQ(format_create_table_ddl("t", columns, "HYBRID"), "CREATE TABLE t (title text, emb vector(4)) USING HYBRID");
  // The boolean selects the COMPACT hint: true with a note appends the note instead, true without
  // one appends the hint, and false gives the bare message.
  EXPECT_EQ(format_alter_column_type_message("t", "price", type(core::ColumnType::Float), true, std::string("note")),
            "ok: set column price type float on t; note");
  EXPECT_EQ(format_alter_column_type_message("t", "price", type(core::ColumnType::Float), true, std::nullopt),
            "ok: set column price type float on t (run COMPACT TABLE t FULL to rewrite segments)");
  EXPECT_EQ(format_alter_column_type_message("t", "price", type(core::ColumnType::Float), false, std::nullopt),
            "ok: set column price type float on t");
}

// Sets (or with nullptr unsets) a variable for the scope of one check.
struct EnvVar {
  // A null value unsets the variable rather than setting it empty, so the unset case is checked
  // apart from the empty string.
  EnvVar(const char* name, const char* value) : name_(name) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Unsets on exit, whatever value the variable had before the guard.
  ~EnvVar() { ::unsetenv(name_); }
  const char* name_;
};

TEST(BuildSettings, TurboQuantAndIngestThreadsFromTheEnvironment) {
  {
    EnvVar codec("NYVALO_VECTOR_CODEC", "turboquant_ip");
    struct Case {
      const char* bits;
      uint8_t want;
    };
    // Worked cases: unset, non-numeric, empty and 256 all fall back to 3 bits; 1 rises to 2 and 9
    // drops to 4; a leading plus sign is accepted.
    for (const Case c : {Case{nullptr, 3}, {"1", 2}, {"9", 4}, {"x", 3}, {"+4", 4}, {"", 3}, {"256", 3}, {"2", 2}}) {
      EnvVar bits("NYVALO_TURBOQUANT_BITS", c.bits);
      auto config = turboquant_config();
      ASSERT_TRUE(config);
      EXPECT_EQ(config->bits, c.want) << (c.bits ? c.bits : "unset");
      EXPECT_EQ(config->mode, TurboQuantMode::kInnerProduct);
    }
  }
  {
    EnvVar codec("NYVALO_VECTOR_CODEC", "turboquant_mse");
    EXPECT_EQ(turboquant_config()->mode, TurboQuantMode::kMse);
  }
  {
    // The codec name is matched case-sensitively: the upper-case spelling gives no TurboQuant
    // config at all.
    EnvVar codec("NYVALO_VECTOR_CODEC", "TURBOQUANT_IP");
    EXPECT_FALSE(turboquant_config());
  }
  // Expected default: the processor count, or 4 when it is unknown, capped at 32; zero, negative
  // and non-numeric settings all fall back to it.
  const size_t processors = std::min<size_t>(available_processors().value_or(4), 32);
  for (const char* fallback : {"0", "-3", "x"}) {
    EnvVar threads("NYVALO_INGEST_THREADS", fallback);
    EXPECT_EQ(ingest_thread_count(), processors) << fallback;
  }
  // 64 is above the cap, so the count is 32; this guard stays in force to the end of the test.
  EnvVar threads("NYVALO_INGEST_THREADS", "64");
  EXPECT_EQ(ingest_thread_count(), 32u);
  // Segment workers never exceed the segment count: 0 segments still gets one worker, 2 gets 2,
  // and four billion is cut to the smaller of 256 and four per processor.
  EXPECT_EQ(segment_worker_threads(4000000000u), std::min<size_t>(256, 4 * available_processors().value_or(4)));
  EXPECT_EQ(segment_worker_threads(0), 1u);
  EXPECT_EQ(segment_worker_threads(2), 2u);

  // A process-wide thread limit lowers every pool's size and the threads the pool runs on; 0
  // lifts it.
  set_thread_limit(2);
  EXPECT_EQ(ingest_thread_count(), 2u);
  EXPECT_EQ(segment_worker_threads(4000000000u), 2u);
  EXPECT_EQ(segment_worker_threads(1), 1u);
  EXPECT_EQ(within_thread_limit(0), 1u);
  // The limit also reaches TBB's global parallelism control, so pools the engine does not size,
  // like the arena below, are held to it.
  EXPECT_EQ(tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism), 2u);
  std::mutex mutex;
  std::set<std::thread::id> ran_on;
  // The arena asks for 8 threads and the simple partitioner splits the 64 iterations into separate
  // tasks, yet at most 2 distinct threads may run them.
  tbb::task_arena arena(8);
  arena.execute([&] {
    tbb::parallel_for(0, 64, [&](int) {
      const std::scoped_lock lock(mutex);
      ran_on.insert(std::this_thread::get_id());
    }, tbb::simple_partitioner());
  });
  EXPECT_LE(ran_on.size(), 2u);
  set_thread_limit(0);
  // Back to 32, because NYVALO_INGEST_THREADS is still 64 in this scope.
  EXPECT_EQ(ingest_thread_count(), 32u);
  EXPECT_EQ(segment_worker_threads(4000000000u), std::min<size_t>(256, 4 * available_processors().value_or(4)));
}

TEST(VectorSnapshots, SkipRowsWithoutVectorsAndDeriveSeedsFromIds) {
  using storage::columnar::ColumnarDoc;
  // Doc 5 has no vector and doc 6 an empty one; both are skipped, so the snapshot holds ids 1 and
  // 2 with dimension 2.
  const std::vector<ColumnarDoc> docs = {{1, "a", {}, std::vector<float>{1, 0}},
                                         {5, "b", {}, std::nullopt},
                                         {6, "c", {}, std::vector<float>{}},
                                         {2, "d", {}, std::vector<float>{0, 1}}};
  auto raw = snapshot_for_columnar_vectors(docs);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->ids, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(raw->dim, 2u);
  EXPECT_TRUE(snapshot_for_columnar_quant(docs));
  const std::vector<ColumnarDoc> mixed = {{1, "a", {}, std::vector<float>{1, 0}},
                                          {2, "b", {}, std::vector<float>{1, 0, 0}}};
  // Vectors of different lengths give no snapshot, and so does a batch with no vectors at all.
  EXPECT_FALSE(snapshot_for_columnar_vectors(mixed));
  EXPECT_FALSE(snapshot_for_columnar_vectors(std::vector<ColumnarDoc>{{1, "a", {}, std::nullopt}}));

  const std::vector<index::dense::VectorPair> pairs = {{1, {1.0f}}, {2, {1.0f}}};
  const TurboQuantSeeds seeds = turboquant_seeds(pairs);
  // The test pins the rotation seed and a sign seed equal to the rotation times 131072 plus one.
  EXPECT_EQ(seeds.rotation, 40505u);
  EXPECT_EQ(seeds.sign, uint64_t{40505} * 131072 + 1);
  // These documents have the same ids as the pairs above but other vector values, and yield the
  // same seed.
  auto tq = snapshot_for_columnar_turboquant(docs, TurboQuantMode::kInnerProduct, 3);
  ASSERT_TRUE(tq);
  EXPECT_EQ(tq->seed, 40505u);
}

}  // namespace
}  // namespace nyvalo::engine::persist
