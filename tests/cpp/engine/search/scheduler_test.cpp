// Segment scheduler: segment order whatever the scheduling, serial and parallel runs alike, the
// best-k cut with total-order keys, failures kept per segment, and no thread started per search.
#include "engine/search/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <limits>
#include <mutex>
#include <new>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

namespace nyvalo::engine {
namespace {

core::CandidateSet make(std::vector<uint64_t> ids, std::vector<float> scores) {
  return core::CandidateSet{std::move(ids), std::move(scores)};
}

// A count of zero is treated as one segment, so the search runs once, for segment 0.
TEST(SegmentSchedulerTest, SegmentCountZeroSearchesSegmentZero) {
  std::vector<uint32_t> seen;
  const SegmentScheduler scheduler{4};
  const auto out = scheduler.run_for_segments(0, true, [&](uint32_t s) {
    seen.push_back(s);
    return make({s}, {1.0f});
  });
  EXPECT_EQ(seen, std::vector<uint32_t>{0});
  EXPECT_EQ(out.ids, std::vector<uint64_t>{0});
}

// The run must stay on the caller's thread when there is one worker, when parallel is off, or when
// there is only one segment. In the last case, segments may run on pool threads, so only the
// combined order is checked.
TEST(SegmentSchedulerTest, SerialUnlessWorkersParallelAndSegments) {
  struct Case {
    size_t workers;
    bool parallel;
    uint32_t segments;
    bool serial;
  };
  const Case cases[] = {{8, false, 6, true}, {1, true, 6, true}, {8, true, 1, true}, {8, true, 6, false}};
  for (const Case& c : cases) {
    const std::thread::id caller = std::this_thread::get_id();
    // Atomic because callbacks running on pool threads may write it at the same time.
    std::atomic<bool> all_on_caller{true};
    std::mutex m;
    std::vector<uint32_t> order;
    const SegmentScheduler scheduler{c.workers};
    const auto out = scheduler.run_for_segments(c.segments, c.parallel, [&](uint32_t s) {
      if (std::this_thread::get_id() != caller) all_on_caller = false;
      {
        // The callbacks may run concurrently, so the shared order vector is guarded.
        const std::scoped_lock lock(m);
        order.push_back(s);
      }
      return make({100 + s, 200 + s}, {static_cast<float>(s), 0.5f});
    });
    if (c.serial) {
      EXPECT_TRUE(all_on_caller) << c.workers << " " << c.parallel << " " << c.segments;
      // max(segments, 1) mirrors the zero-count rule: at least segment 0 is searched.
      std::vector<uint32_t> expected(std::max<uint32_t>(c.segments, 1));
      for (uint32_t s = 0; s < expected.size(); ++s) expected[s] = s;
      EXPECT_EQ(order, expected);
    }
    // Combined in segment order, each answer in its own order, neither sorted nor cut.
    std::vector<uint64_t> ids;
    for (uint32_t s = 0; s < std::max<uint32_t>(c.segments, 1); ++s) {
      ids.push_back(100 + s);
      ids.push_back(200 + s);
    }
    EXPECT_EQ(out.ids, ids);
  }
}

// Each segment seeds its generator with its own number, so its answer does not depend on which
// thread runs it. Five rounds at eight workers vary the scheduling, yet each must equal the
// single-worker result exactly.
TEST(SegmentSchedulerTest, ParallelEqualsSerial) {
  auto search = [](uint32_t s) {
    std::mt19937_64 rng(s);
    core::CandidateSet set;
    for (int i = 0; i < 50; ++i) set.push(rng() % 1000, static_cast<float>(rng() % 100) / 7.0f);
    return set;
  };
  const auto serial = SegmentScheduler{1}.run_for_segments(32, true, search);
  for (int round = 0; round < 5; ++round) {
    EXPECT_EQ(SegmentScheduler{8}.run_for_segments(32, true, search), serial);
  }
}

// Both bad_alloc and an ordinary runtime_error are caught per segment. The failing segment
// contributes nothing, while segments 0 and 3 keep their answers in segment order.
TEST(SegmentSchedulerTest, FailingSegmentAnswersNothingOthersStay) {
  const auto out = SegmentScheduler{4}.run_for_segments(4, true, [](uint32_t s) -> core::CandidateSet {
    if (s == 1) throw std::bad_alloc();
    if (s == 2) throw std::runtime_error("boom");
    return make({s}, {1.0f});
  });
  EXPECT_EQ(out.ids, (std::vector<uint64_t>{0, 3}));
}

// Appends in the given order, without sorting or removing duplicates.
TEST(SegmentSchedulerTest, MergeLocalAppends) {
  core::CandidateSet combined = make({1}, {0.5f});
  SegmentScheduler::merge_local(combined, make({3, 2}, {0.1f, 0.9f}));
  EXPECT_EQ(combined, make({1, 3, 2}, {0.5f, 0.1f, 0.9f}));
}

TEST(SegmentSchedulerTest, LocalTopK) {
  // Fits: unchanged, not sorted.
  core::CandidateSet small = make({5, 1, 7, 2, 9, 3, 4}, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f});
  const core::CandidateSet before = small;
  SegmentScheduler::local_top_k(small, 10);
  EXPECT_EQ(small, before);
  // Twelve with two equal best scores: the smaller id first.
  core::CandidateSet twelve = make({40, 31, 30, 1, 2, 3, 4, 5, 6, 7, 8, 9},
                                   {0.5f, 0.9f, 0.9f, 0.1f, 0.1f, 0.2f, 0.2f, 0.3f, 0.3f, 0.05f, 0.0f, 0.4f});
  // Ids 31 and 30 tie at 0.9, so the smaller id 30 comes first. Then 31, then 40 at 0.5.
  SegmentScheduler::local_top_k(twelve, 10);
  ASSERT_EQ(twelve.size(), 10u);
  EXPECT_EQ(twelve.ids[0], 30u);
  EXPECT_EQ(twelve.ids[1], 31u);
  EXPECT_EQ(twelve.ids[2], 40u);
  // k = 0 empties.
  core::CandidateSet some = make({1, 2}, {1.0f, 2.0f});
  SegmentScheduler::local_top_k(some, 0);
  EXPECT_TRUE(some.empty());
}

// Scores mix NaN, -0.0 and repeated small integers, and ids repeat too. So ids must match the full
// sort_by_score order exactly, including every tie-break. Scores are compared only on NaN-ness,
// since NaN never equals NaN.
TEST(SegmentSchedulerTest, LocalTopKMatchesFullSortWithNaN) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 50; ++round) {
    core::CandidateSet set;
    const size_t n = 1 + rng() % 300;
    for (size_t i = 0; i < n; ++i) {
      const uint64_t r = rng() % 20;
      const float score = r == 0 ? std::numeric_limits<float>::quiet_NaN() : r == 1 ? -0.0f : static_cast<float>(r % 7);
      set.push(rng() % 100, score);
    }
    // k is drawn from 0 to n, so both the cutting and the untouched cases occur.
    const size_t k = rng() % (n + 1);
    core::CandidateSet expected = set;
    expected.sort_by_score(true);
    expected.ids.resize(std::min(k, n));
    expected.scores.resize(std::min(k, n));
    core::CandidateSet got = set;
    SegmentScheduler::local_top_k(got, k);
    if (k >= n) continue;  // left unsorted by design
    ASSERT_EQ(got.ids, expected.ids) << round;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(std::isnan(got.scores[i]), std::isnan(expected.scores[i]));
    }
  }
}

size_t process_threads() {
  size_t n = 0;
  // On Linux each thread of the process has one entry under /proc/self/task.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(SegmentSchedulerTest, RepeatedParallelRunsStartNoThreadsOfTheirOwn) {
  auto search = [](uint32_t s) { return make({s}, {1.0f}); };
  // Warm the shared pool and the arenas used below.
  for (size_t w : {2, 3, 4}) (void)SegmentScheduler{w}.run_for_segments(8, true, search);
  const size_t threads = process_threads();
  for (int i = 0; i < 200; ++i) {
    (void)SegmentScheduler{static_cast<size_t>(2 + i % 3)}.run_for_segments(8, true, search);
  }
  // The shared pool may still wake workers it had not started yet (at most one per processor);
  // a run that started threads of its own would leave hundreds.
  EXPECT_LE(process_threads(), threads + std::thread::hardware_concurrency());
}

// Every outer task runs a whole inner batch on the same pool, so a pool whose workers blocked
// while waiting for the inner tasks would hang here. Across the 16 outer and 16 inner indices, i ×
// 16 + j covers 0 to 255 once each, so the total is 32640.
TEST(SegmentSchedulerTest, NestedParallelWorkJoinsWithoutDeadlock) {
  std::atomic<uint64_t> total{0};
  run_on_worker_pool(4, 16, [&](size_t i) {
    run_on_worker_pool(4, 16, [&](size_t j) { total += i * 16 + j; });
  });
  EXPECT_EQ(total.load(), 255u * 256u / 2u);
}

}  // namespace
}  // namespace nyvalo::engine
