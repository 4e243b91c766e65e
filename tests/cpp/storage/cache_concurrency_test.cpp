// The two locked caches under eight threads that search, load and swap files at once: the BM25
// cache's used bytes stay equal to its entries' weights and within the budget throughout.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "storage/cache.h"
#include "storage/cache_test_util.h"

namespace nyvalo::storage::cache {
namespace {

class CacheConcurrency : public testing::CacheDir {};

// Eight threads share one StorageCaches whose BM25 budget holds about three sidecars. Lookups,
// thread 0's rewrites and thread 1's invalidations therefore keep forcing evictions, and faults
// counts every broken invariant.
TEST_F(CacheConcurrency, SearchesLoadsAndSwapsKeepTheBudget) {
  testing::ScopedEnv env;
  constexpr int kFiles = 12;
  constexpr int kThreads = 8;
  constexpr int kRounds = 400;
  auto sidecar_path = [&](int i) { return path("t/segments/seg_" + std::to_string(i) + ".bm25.bin"); };
  auto write_file = [&](int i, int version) {
    std::vector<std::pair<uint64_t, std::string>> docs;
    // The doc count is 20, 30 or 40 by (i + version) % 3, so a rewrite can change a file's size
    // and with it the weight its entry must carry.
    for (int d = 0; d < 20 + 10 * ((i + version) % 3); ++d) {
      docs.emplace_back(d, "shared word" + std::to_string(d) + " file" + std::to_string(i));
    }
    testing::write_sidecar(sidecar_path(i), docs);
  };
  for (int i = 0; i < kFiles; ++i) write_file(i, 0);
  ASSERT_TRUE(index::sparse::write_route_file(path("t/indexes/bm25.route.bin"), {{"shared", {0, 1, 2}}}));
  // File 0's first version has 20 docs, the fewest, so the budget is three of the smallest
  // sidecars.
  const uint64_t budget = 3 * std::filesystem::file_size(sidecar_path(0));
  StorageCaches caches(4, budget);

  std::atomic<int> faults{0};
  auto check_budget = [&] {
    auto cache = caches.bm25_cache.write();
    if (cache->used_bytes() != cache->summed_weights()) ++faults;
    // A single entry above the budget is allowed to stay cached; going over budget with two or
    // more entries counts as a fault.
    if (cache->used_bytes() > cache->budget_bytes() && cache->size() > 1) ++faults;
  };
  auto loader = [](const std::filesystem::path& p) {
    return [p]() -> Result<CachedBm25Segment> {
      // A null caches pointer maps the file directly, so the loader does not go back into the
      // caches while the BM25 write section runs.
      NYVALO_ASSIGN_OR_RETURN(base::MappedFile file, get_or_mmap(p, nullptr));
      return CachedBm25Segment::from_mmap(std::move(file));
    };
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // 7 and 12 share no factor, so each thread visits every file once per 12 rounds; thread 1
        // at round 0 takes file 5.
        const int i = (round * 7 + t * 5) % kFiles;
        if (t == 0 && round % 10 == 0) {
          // Only this thread writes files: each swap goes through a rename, as index writers do.
          write_file(i, round);
          continue;
        }
        auto segment = caches.bm25_segment(sidecar_path(i), loader(sidecar_path(i)));
        // Every version holds at least 20 docs containing both words, so a full top five shows
        // that the segment was read whole.
        if (!segment || (*segment)->search("shared file" + std::to_string(i), 5).size() != 5) ++faults;
        auto route = caches.route_map(path("t/indexes/bm25.route.bin"));
        if (!route || !(*route)->view || (*route)->view->find_term("shared")->size() != 3) ++faults;
        if (round % 25 == 0) check_budget();
        if (t == 1 && round % 100 == 0) caches.invalidate_bm25_segment(sidecar_path(i));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  check_budget();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_FALSE(caches.bm25_cache.poisoned());
  const auto [hits, misses] = caches.combined_stats();
  EXPECT_GT(misses, 0u);
  (void)hits;
}

}  // namespace
}  // namespace nyvalo::storage::cache
