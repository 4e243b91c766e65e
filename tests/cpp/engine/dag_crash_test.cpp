// A bulk ingest killed with SIGKILL in the middle of its writes: the reopened database finishes the
// index build, takes more bulk writes, and no id is ever given twice.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "base/crash_child.h"
#include "dag_test_util.h"
#include "engine/dag_runner.h"
#include "engine/index_build/build_status.h"

namespace nyvalo::engine {
namespace {

using testing::arrow_batch;
using testing::docs;
using testing::open_engine;
using testing::texts;

constexpr size_t kBatch = 50;

// The child: bulk writes until killed, one byte on `out` after each acknowledged batch.
[[noreturn]] void bulk_forever(const persist::Path& root, int out) {
  auto engine = DagRunner::open_with_reload(root, true);
  if (!engine) ::_exit(2);
  if (!(*engine)->begin_bulk_ingest("t")) ::_exit(3);
  for (size_t i = 0;; ++i) {
    const bool ok = i % 2 == 0 ? (*engine)->add_documents("t", docs(kBatch, "child")).has_value()
                               : (*engine)->ingest_record_batch("t", *arrow_batch(texts(kBatch, "arrow"))).has_value();
    if (!ok) ::_exit(4);
    const char byte = 1;
    if (::write(out, &byte, 1) != 1) ::_exit(5);
  }
}

class DagCrashTest : public testing::RootDir {};

TEST_F(DagCrashTest, KilledBulkIngestResumesWithFreshIds) {
  // Forked before this process starts any thread.
  const base::testing::CrashChild child =
      base::testing::start_crash_child(base::testing::open_ack_pipe(), [&](int out) { bulk_forever(root_, out); });
  ASSERT_GE(child.pid, 0);
  size_t acknowledged = 0;
  char byte = 0;
  while (acknowledged < 7 && ::read(child.read_fd, &byte, 1) == 1) ++acknowledged;
  const int status = base::testing::kill_crash_child(child);
  ASSERT_EQ(acknowledged, 7u) << "child stopped early, status " << status;
  ASSERT_TRUE(WIFSIGNALED(status));

  auto engine = open_engine(root_);
  ASSERT_TRUE(engine->resume_index_build("t", false));
  EXPECT_EQ(index_build_status::read_index_build_status(root_, "t")->state, index_build_status::IndexBuildState::kReady);
  ASSERT_TRUE(engine->begin_bulk_ingest("t"));
  ASSERT_TRUE(engine->add_documents("t", docs(kBatch, "after")));
  ASSERT_TRUE(engine->ingest_record_batch("t", *arrow_batch(texts(kBatch, "after"))));
  ASSERT_TRUE(engine->finish_bulk_ingest("t", false));

  const std::vector<uint64_t> ids = testing::segment_ids(root_, "t");
  const std::set<uint64_t> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), ids.size()) << "an id repeats";
  // Every acknowledged batch is there (ids 0.. in order), plus the two written after the reopen.
  EXPECT_GE(ids.size(), (acknowledged + 2) * kBatch);
  for (uint64_t id = 0; id < acknowledged * kBatch; ++id) EXPECT_TRUE(distinct.contains(id)) << id;
  EXPECT_EQ(engine->table_row_count("t").value_or(0), ids.size());
}

}  // namespace
}  // namespace nyvalo::engine
