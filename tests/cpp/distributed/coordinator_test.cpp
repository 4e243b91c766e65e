#include "distributed/coordinator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/json_test_util.h"
#include "distributed/client.h"
#include "test_worker.h"

namespace nyvalo::distributed {
namespace {

using namespace std::chrono_literals;
using testing::Reply;
using testing::TestWorker;

constexpr rpc::Timeouts kShort{500ms, 500ms, 500ms};

// Pairs a worker answers for segment s: ids s*100 + i, scores s*100 + i, for i < count.
Reply numbered_pairs(uint32_t segment, size_t count) {
  std::vector<uint64_t> ids;
  std::vector<float> scores;
  for (size_t i = 0; i < count; ++i) {
    ids.push_back(segment * 100 + i);
    scores.push_back(static_cast<float>(segment * 100 + i));
  }
  return testing::reply_body(testing::ok_body(ids, scores));
}

// A cluster of worker processes whose replies come from one handler; every worker appends
// "{worker}:{segment}" to one shared file as it reads a request, so the order across workers
// can be checked.
class Cluster {
 public:
  using SegmentHandler = std::function<Reply(uint32_t segment)>;

  Cluster(size_t n, SegmentHandler handler) {
    shared_log_ = dir_.path() / "order.log";
    for (size_t w = 0; w < n; ++w) {
      const std::filesystem::path log = shared_log_;
      workers_.push_back(std::make_unique<TestWorker>([handler, log, w](const std::string& body, size_t) {
        const uint32_t segment = testing::parse_search(body).segment;
        std::ofstream(log, std::ios::app) << w << ':' << segment << '\n';
        return handler(segment);
      }));
      config_.workers.push_back({std::to_string(w), workers_.back()->addr(), "/db"});
    }
  }

  ClusterClient client() const { return ClusterClient{config_}; }
  TestWorker& worker(size_t w) { return *workers_[w]; }

  // "{worker}:{segment}" for every request read, in the order they were read.
  std::vector<std::string> order() const {
    std::vector<std::string> out;
    std::ifstream in(shared_log_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  testing::TempDir dir_;
  std::filesystem::path shared_log_;
  ClusterConfig config_{"/coord", {}};
  std::vector<std::unique_ptr<TestWorker>> workers_;
};

TEST(SegmentFanOut, SegmentGoesToWorkerByNumberOneAfterAnother) {
  Cluster cluster(3, [](uint32_t s) { return numbered_pairs(s, 1); });
  const std::vector<uint32_t> segments = {0, 1, 2, 3, 4};
  const uint64_t k = (uint64_t{1} << 32) + 5;  // sent as its low 32 bits
  Result<core::CandidateSet> r = cluster.client().segment_bm25_search("docs", "q \"x\"", k, segments, kShort);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(cluster.order(), (std::vector<std::string>{"0:0", "1:1", "2:2", "0:3", "1:4"}));
  EXPECT_EQ(r->ids, (std::vector<uint64_t>{400, 300, 200, 100, 0}));

  auto frame = [](uint32_t s) { return *request_frame(Request{Request::SegmentSearch{"docs", s, "q \"x\"", 5}}); };
  EXPECT_EQ(cluster.worker(0).frames(), (std::vector<std::string>{frame(0), frame(3)}));
  EXPECT_EQ(cluster.worker(1).frames(), (std::vector<std::string>{frame(1), frame(4)}));
  EXPECT_EQ(cluster.worker(2).frames(), (std::vector<std::string>{frame(2)}));

  // Segments are asked in the caller's order, whatever their numbers.
  const std::vector<uint32_t> shuffled = {5, 1, 3};
  ASSERT_TRUE(cluster.client().segment_bm25_search("docs", "q", 1, shuffled, kShort));
  const std::vector<std::string> order = cluster.order();
  EXPECT_EQ(std::vector<std::string>(order.begin() + 5, order.end()), (std::vector<std::string>{"2:5", "1:1", "0:3"}));
}

TEST(SegmentFanOut, MergesAtMostFourKPairsButAsksEverySegment) {
  Cluster cluster(2, [](uint32_t s) { return numbered_pairs(s, 20); });
  const std::vector<uint32_t> segments = {0, 1, 2, 3};
  Result<core::CandidateSet> r = cluster.client().segment_bm25_search("t", "q", 10, segments, kShort);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(cluster.order().size(), 4u);
  // Only the first two replies (40 pairs) were merged, though the later ones score higher.
  std::vector<uint64_t> ids;
  std::vector<float> scores;
  for (uint64_t id = 119; id >= 110; --id) {
    ids.push_back(id);
    scores.push_back(static_cast<float>(id));
  }
  EXPECT_EQ(r->ids, ids);
  EXPECT_EQ(r->scores, scores);

  // A k whose 4·k does not fit a size merges everything (and reserves no huge room up front);
  // it is sent as its low 32 bits.
  Result<core::CandidateSet> all =
      cluster.client().segment_bm25_search("t", "q", std::numeric_limits<size_t>::max(), segments, kShort);
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(all->size(), 80u);
  EXPECT_EQ(all->ids.front(), 319u);
  EXPECT_EQ(testing::parse_search(cluster.worker(0).frames().back().substr(4)).k, 4294967295u);

  // k = 0 merges nothing and still asks every segment.
  Result<core::CandidateSet> none = cluster.client().segment_bm25_search("t", "q", 0, segments, kShort);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(cluster.order().size(), 12u);
}

TEST(SegmentFanOut, EmptyAnswersAndRepeatedIds) {
  Cluster cluster(2, [](uint32_t s) -> Reply {
    switch (s) {
      case 0: return testing::reply_body(R"({"status":"ok"})");
      case 1: return testing::reply_body(R"({"status":"ok","candidates":null,"message":"nothing"})");
      case 2: return testing::reply_body(testing::ok_body({7, 8}, {1.0f, 3.0f}));
      case 3: return testing::reply_body(testing::ok_body({7, 9}, {2.0f, 2.0f}));
      default: return testing::reply_body(R"({"status":"ok","candidates":{"ids":[],"scores":[0.5]}})");
    }
  });
  const std::vector<uint32_t> segments = {0, 1, 2, 3, 4};
  Result<core::CandidateSet> r = cluster.client().segment_bm25_search("t", "q", 4, segments, kShort);
  ASSERT_TRUE(r) << r.error().message;
  // The id 7 answered for two segments stays twice with its own scores; ties by ascending id.
  EXPECT_EQ(r->ids, (std::vector<uint64_t>{8, 7, 9, 7}));
  EXPECT_EQ(r->scores, (std::vector<float>{3.0f, 2.0f, 2.0f, 1.0f}));

  Result<core::CandidateSet> nothing = cluster.client().segment_bm25_search("t", "q", 4, {}, kShort);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
  EXPECT_EQ(cluster.order().size(), 5u);  // no segments: nothing sent
}

TEST(SegmentFanOut, FirstFailureEndsTheCall) {
  struct Case {
    const char* name;
    Reply third;       // the reply for segment 2
    std::string want;  // the call's message (a prefix for JSON reader texts)
  };
  const Case cases[] = {
      {"error answer", testing::reply_body(R"({"status":"error","message":"table t is missing"})"),
       "table t is missing"},
      {"fewer scores", testing::reply_body(R"({"status":"ok","candidates":{"ids":[1,2],"scores":[0.5]}})"), ""},
      {"malformed", testing::reply_body(R"({"status":"ok")"), "EOF while parsing an object at line "},
      {"unknown status", testing::reply_body(R"({"status":"busy"})"), "unknown variant `busy`, expected `ok` or `error` at"},
      {"repeated key", testing::reply_body(R"({"status":"ok","status":"ok"})"), "duplicate field `status` at"},
      {"closed", testing::close_silently(), "failed to fill whole buffer"},
      {"two header bytes", testing::reply_raw(std::string("\x10\x00", 2)), "failed to fill whole buffer"},
      {"too large", testing::reply_raw(std::string("\x01\x00\x00\x04", 4)), "RPC response too large"},
      {"deep nesting", testing::reply_body(R"({"status":"ok","x":)" + std::string(1000, '[')),
       "recursion limit exceeded at"},
  };
  for (const Case& c : cases) {
    const Reply third = c.third;
    Cluster cluster(2, [third](uint32_t s) { return s == 2 ? third : numbered_pairs(s, 3); });
    const std::vector<uint32_t> segments = {0, 1, 2, 3, 4};
    Result<core::CandidateSet> r = cluster.client().segment_bm25_search("t", "q", 10, segments, kShort);
    ASSERT_FALSE(r) << c.name;
    if (c.want.empty()) {
      EXPECT_NE(r.error().message.find("2 ids"), std::string::npos) << c.name << ": " << r.error().message;
    } else {
      EXPECT_TRUE(r.error().message.starts_with(c.want)) << c.name << ": " << r.error().message;
    }
    // The fourth and fifth segments are not asked.
    EXPECT_EQ(cluster.order(), (std::vector<std::string>{"0:0", "1:1", "0:2"})) << c.name;
  }
}

TEST(SegmentFanOut, DeadOrFrozenWorkerFailsTheCall) {
  const std::vector<uint32_t> segments = {0, 1, 2, 3};
  {
    Cluster cluster(2, [](uint32_t s) { return numbered_pairs(s, 2); });
    const std::string dead = cluster.worker(1).addr();
    cluster.worker(1).kill();
    Result<core::CandidateSet> r = cluster.client().segment_bm25_search("t", "q", 10, segments, kShort);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "connect " + dead + ": Connection refused");
    EXPECT_EQ(cluster.order(), std::vector<std::string>{"0:0"});
  }
  {
    Cluster cluster(2, [](uint32_t s) { return numbered_pairs(s, 2); });
    cluster.worker(1).stop();
    Result<core::CandidateSet> r = cluster.client().segment_bm25_search("t", "q", 10, segments, kShort);
    const std::vector<std::string> order = cluster.order();
    cluster.worker(1).resume();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "RPC timed out");
    EXPECT_EQ(order, std::vector<std::string>{"0:0"});
  }
}

}  // namespace
}  // namespace nyvalo::distributed
