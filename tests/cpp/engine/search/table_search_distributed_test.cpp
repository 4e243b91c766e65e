// Distributed table search against loopback worker processes: the workers' answer replaces the
// candidates (deleted ids removed), a failed cluster search is one line and the search goes on.
#include <gtest/gtest.h>

#include <memory>

#include "engine/dag_test_util.h"
#include "distributed/client.h"
#include "distributed/test_worker.h"
#include "engine/dag_runner.h"
#include "engine/search/table_search.h"
#include "engine/persist/engine_test_util.h"

namespace nyvalo::engine {
namespace {

using distributed::testing::Reply;
using distributed::testing::TestWorker;

class DistributedSearchTest : public testing::RootDir {
 protected:
  // Workers first: forking after the worker pool has started would leave the child without it.
  void start(distributed::testing::Handler handler) {
    worker_ = std::make_unique<TestWorker>(std::move(handler));
    engine_ = testing::open_engine(root_);
    engine_->cluster = distributed::ClusterClient{distributed::ClusterConfig{"/coord", {{"w0", worker_->addr(), "/w"}}}};
    ASSERT_TRUE(engine_->begin_bulk_ingest("s"));
    ASSERT_TRUE(engine_->add_documents("s", testing::docs(40, "alpha")));
    ASSERT_TRUE(engine_->add_documents("s", testing::docs(40, "alpha")));
    ASSERT_TRUE(engine_->finish_bulk_ingest("s", false));
  }

  TableSearchOptions distributed_options() {
    TableSearchOptions o;
    o.table = "s";
    o.query = "alpha";
    o.top_k = 5;
    o.strategy = "distributed";
    o.explain = true;
    return o;
  }

  std::unique_ptr<TestWorker> worker_;
  std::unique_ptr<DagRunner> engine_;
};

TEST_F(DistributedSearchTest, WorkerAnswersReplaceTheCandidates) {
  start([](const std::string&, size_t) -> Reply {
    return distributed::testing::reply_body(distributed::testing::ok_body({7, 3, 5}, {0.5f, 0.9f, 0.7f}));
  });
  ASSERT_TRUE(engine_->delete_by_ids("s", std::vector<uint64_t>{5}));
  auto r = run_table_search(*engine_, distributed_options());
  ASSERT_TRUE(r) << r.error().message;
  // Every segment answered the same three; the merge ranks them, deleted 5 gone.
  ASSERT_GE(r->page.size(), 2u);
  EXPECT_EQ(r->page.ids[0], 3u);
  for (uint64_t id : r->page.ids) EXPECT_NE(id, 5u);
  EXPECT_NE(r->explain->find("distributed=true"), std::string::npos);
  EXPECT_GE(r->stats.segments_scanned, 1u);
}

TEST_F(DistributedSearchTest, FailedClusterSearchIsOneLineAndTheSearchGoesOn) {
  start([](const std::string&, size_t) -> Reply { return distributed::testing::close_silently(); });
  ::testing::internal::CaptureStderr();
  auto r = run_table_search(*engine_, distributed_options());
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(err.rfind("nyvalo: distributed segment BM25 failed for table s: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_TRUE(r->page.empty());  // nothing of a segment-only table is in memory
}

}  // namespace
}  // namespace nyvalo::engine
