// The cluster client against worker processes that search real NBM3 posting files: one file
// per table and segment, written by the test; a segment without a file answers no candidates.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "distributed/client.h"
#include "distributed/test_worker.h"
#include "index/sparse/bm25.h"
#include "index/sparse/bm25_nbm3.h"
#include "index/sparse/nbm3_search.h"

namespace nyvalo::distributed {
namespace {

using testing::Reply;
using testing::TestWorker;

std::filesystem::path segment_file(const std::filesystem::path& root, const std::string& table, uint32_t segment) {
  return root / table / ("seg_" + std::to_string(segment) + ".nbm3");
}

// The best k documents of one segment's file, as the worker and the test both compute them.
core::CandidateSet search_file(const std::filesystem::path& path, const std::string& query, size_t k) {
  Result<std::vector<uint8_t>> image = base::read_file(path);
  if (!image) return {};
  Result<index::sparse::Bm25Nbm3Meta> meta = index::sparse::Bm25Nbm3Meta::parse(*image);
  if (!meta) return {};
  return index::sparse::Bm25Nbm3View::over(*meta, *image).search(query, k);
}

// A worker answering segment_search from the files under `root`.
std::unique_ptr<TestWorker> nbm3_worker(const std::filesystem::path& root) {
  return std::make_unique<TestWorker>([root](const std::string& body, size_t) -> Reply {
    const testing::SearchRequest r = testing::parse_search(body);
    if (r.method != "segment_search") return testing::reply_body(R"({"status":"error","message":"bad request"})");
    const std::filesystem::path path = segment_file(root, r.table, r.segment);
    if (!std::filesystem::exists(path)) return testing::reply_body(R"({"status":"ok"})");
    const core::CandidateSet hits = search_file(path, r.query, r.k);
    return testing::reply_body(testing::ok_body(hits.ids, hits.scores));
  });
}

// Deterministic texts: every document holds a few of a small vocabulary, so a query's terms
// reach many documents with varied frequencies.
std::string text_of(uint64_t id) {
  static const char* const kWords[] = {"alpha", "beta", "gamma", "delta", "omega", "river", "stone", "cloud"};
  std::string text;
  uint64_t x = id * 0x9E3779B97F4A7C15ull + 1;
  const int words = 3 + static_cast<int>(id % 9);
  for (int i = 0; i < words; ++i) {
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    if (!text.empty()) text += ' ';
    text += kWords[(x >> 32) % 8];
  }
  return text;
}

TEST(DistributedWorkers, FanOutOverNbm3SegmentsMatchesTheLocalSearches) {
  testing::TempDir dir;
  const std::vector<uint32_t> with_files = {0, 1, 2, 4};  // segment 3 has no file
  for (uint32_t s : with_files) {
    index::sparse::Bm25Builder builder;
    for (uint64_t i = 0; i < 400; ++i) builder.add(s * 1000 + i, text_of(s * 1000 + i));
    ASSERT_TRUE(index::sparse::write_nbm3_file(segment_file(dir.path(), "docs", s), std::move(builder).finish()));
  }
  // Workers are started before this process runs any search (forking after the thread pool
  // has started would leave the child a pool without threads).
  std::vector<std::unique_ptr<TestWorker>> workers;
  ClusterClient client{ClusterConfig{"/coord", {}}};
  for (int w = 0; w < 2; ++w) {
    workers.push_back(nbm3_worker(dir.path()));
    client.config.workers.push_back({std::to_string(w), workers.back()->addr(), dir.path().string()});
  }

  const std::string query = "alpha omega";
  const size_t k = 7;
  const std::vector<uint32_t> segments = {4, 3, 2, 1, 0};
  Result<core::CandidateSet> result = client.segment_bm25_search("docs", query, k, segments);
  ASSERT_TRUE(result) << result.error().message;

  EXPECT_EQ(workers[0]->segments(), (std::vector<uint32_t>{4, 2, 0}));
  EXPECT_EQ(workers[1]->segments(), (std::vector<uint32_t>{3, 1}));

  // Four files answer k each: exactly 4·k pairs, all merged.
  core::CandidateSet expected;
  for (uint32_t s : segments) {
    const core::CandidateSet local = search_file(segment_file(dir.path(), "docs", s), query, k);
    if (s != 3) {
      ASSERT_EQ(local.size(), k);
    }
    for (size_t i = 0; i < local.size(); ++i) expected.push(local.ids[i], local.scores[i]);
  }
  ASSERT_EQ(expected.size(), 4 * k);
  expected.sort_by_score(true);
  expected.ids.resize(k);
  expected.scores.resize(k);
  EXPECT_EQ(result->size(), k);
  EXPECT_EQ(*result, expected);

  // Another table is unknown to the workers' files: every segment answers nothing.
  Result<core::CandidateSet> other = client.segment_bm25_search("other", query, k, segments);
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_TRUE(other->empty());
}

}  // namespace
}  // namespace nyvalo::distributed
