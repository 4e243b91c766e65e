// Cache sizes, read-ahead and placement settings from the environment, with an injected meminfo.
#include "storage/cache_config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

#include "storage/cache.h"
#include "storage/cache_test_util.h"
#include "storage/numa.h"
#include "storage/segment.h"

namespace nyvalo::storage::cache {
namespace {

using testing::ScopedEnv;

// Gives each test a private directory through CacheDir and writes a fake meminfo into it.
class CacheConfigTest : public testing::CacheDir {
 protected:
  // 16384000 kB of memory, as a machine's meminfo says it.
  std::filesystem::path meminfo() {
    // MemTotal sits between other lines and ends in a carriage return, so it must be found by name
    // and read despite the \r.
    testing::write_bytes(path("meminfo"), "Active: 1 kB\nMemTotal:       16384000 kB\r\nMemFree: 2 kB\n");
    return path("meminfo");
  }
};

TEST_F(CacheConfigTest, EnvironmentTable) {
  struct Case {
    std::map<std::string, std::string> env;
    size_t segment_entries;
    size_t index_bytes;
  };
  // The meminfo gives 16777216000 bytes, so the auto budget at the 0.2 fraction is 3355443200. A
  // junk fraction keeps 0.2, while 0.001 or a negative fraction falls to the 268435456 floor. 0.9
  // is held to 8589934592, and a cap replaces that limit even below the floor. Segment entries
  // accept a leading plus and raise 0 to 1, but fall back to 32 on a trailing space, a minus sign
  // or overflow. An explicit index byte count wins over auto and is raised to 1024.
  const Case cases[] = {
      {{}, 32, 268435456},
      {{{"NYVALO_CACHE_SEGMENT_ENTRIES", "0"}}, 1, 268435456},
      {{{"NYVALO_CACHE_SEGMENT_ENTRIES", "+8"}}, 8, 268435456},
      {{{"NYVALO_CACHE_SEGMENT_ENTRIES", "8 "}}, 32, 268435456},
      {{{"NYVALO_CACHE_SEGMENT_ENTRIES", "-8"}}, 32, 268435456},
      {{{"NYVALO_CACHE_SEGMENT_ENTRIES", "18446744073709551616"}}, 32, 268435456},
      {{{"NYVALO_CACHE_INDEX_BYTES", "10"}, {"NYVALO_CACHE_AUTO", "1"}}, 32, 1024},
      {{{"NYVALO_CACHE_INDEX_BYTES", "5000000"}}, 32, 5000000},
      {{{"NYVALO_CACHE_AUTO", "TRUE"}}, 32, 3355443200},
      {{{"NYVALO_CACHE_AUTO", "yes"}}, 32, 268435456},
      {{{"NYVALO_CACHE_AUTO", "1"}, {"NYVALO_CACHE_INDEX_FRACTION", "0.9"}}, 32, 8589934592},
      {{{"NYVALO_CACHE_AUTO", "1"}, {"NYVALO_CACHE_INDEX_FRACTION", "0.001"}}, 32, 268435456},
      {{{"NYVALO_CACHE_AUTO", "1"}, {"NYVALO_CACHE_INDEX_FRACTION", "junk"}}, 32, 3355443200},
      {{{"NYVALO_CACHE_AUTO", "1"}, {"NYVALO_CACHE_INDEX_FRACTION", "-1"}}, 32, 268435456},
      {{{"NYVALO_CACHE_AUTO", "1"}, {"NYVALO_CACHE_INDEX_FRACTION", "+5e-1"}}, 32, 8388608000},
      {{{"NYVALO_CACHE_AUTO", "1"}, {"NYVALO_CACHE_AUTO_CAP_BYTES", "1000000000"}}, 32, 1000000000},
      // A cap below the floor is the budget itself.
      {{{"NYVALO_CACHE_AUTO", "1"}, {"NYVALO_CACHE_AUTO_CAP_BYTES", "100000000"}}, 32, 100000000},
      {{{"NYVALO_CACHE_AUTO", "1"}, {"NYVALO_CACHE_AUTO_CAP_BYTES", "10"}}, 32, 10},
  };
  const std::filesystem::path info = meminfo();
  for (const Case& c : cases) {
    ScopedEnv env(c.env);
    const CacheConfig config = CacheConfig::from_env(info);
    std::string label;
    // The label lists the case's variables so that a failure names its case.
    for (const auto& [k, v] : c.env) label += k + "=" + v + " ";
    EXPECT_EQ(config.segment_entries, c.segment_entries) << label;
    EXPECT_EQ(config.index_bytes, c.index_bytes) << label;
  }
}

TEST_F(CacheConfigTest, TotalMemoryFallsBackToFourGiB) {
  ScopedEnv env(testing::EnvVars{{"NYVALO_CACHE_AUTO", "true"}});
  // With no meminfo the total is 4294967296 bytes, and 0.2 of it, 858993459.2, truncates to
  // 858993459.
  EXPECT_EQ(CacheConfig::from_env(path("absent")).index_bytes, 858993459u);
  // Values count as kB with or without the unit, and the first MemTotal line wins. A total past 64
  // bits saturates. The number must be its own field after MemTotal:, and the line must start with
  // MemTotal.
  const std::pair<std::string, uint64_t> texts[] = {
      {"MemTotal: 1 kB\n", 1024},
      {"MemTotal: +2\n", 2048},
      {"MemFree: 5 kB\nMemTotal: 7 kB\nMemTotal: 9 kB\n", 7168},
      {"MemTotal: 99999999999999999 kB\n", 18446744073709551615u},  // saturates
      {"MemTotal:\n", kFallbackTotalMemory},
      {"MemTotal:123 kB\n", kFallbackTotalMemory},  // one field only: "kB" is no number
      {"MemTotal: x kB\n", kFallbackTotalMemory},
      {" MemTotal: 1 kB\n", kFallbackTotalMemory},
      {"", kFallbackTotalMemory},
  };
  for (const auto& [text, total] : texts) {
    testing::write_bytes(path("m"), text);
    EXPECT_EQ(total_memory_bytes(path("m")), total) << text;
  }
  // fraction_of clamps its result: NaN and negative fractions give 0, a huge product saturates,
  // and other values truncate.
  EXPECT_EQ(fraction_of(std::nan(""), 100), 0u);
  EXPECT_EQ(fraction_of(-0.5, 100), 0u);
  EXPECT_EQ(fraction_of(1e30, 100), 18446744073709551615u);
  EXPECT_EQ(fraction_of(0.2, 4294967296), 858993459u);
}

TEST(NumaConfigTest, PrefetchAndNode) {
  struct Case {
    std::map<std::string, std::string> env;
    uint32_t node;
    bool prefetch;
  };
  // Prefetch is on when unset and for yes or TRUE, and off for 0, empty text or on. A node past
  // unsigned 32-bit range or with trailing text falls back to 0.
  const Case cases[] = {
      {{}, 0, true},
      {{{"NYVALO_PREFETCH", "yes"}}, 0, true},
      {{{"NYVALO_PREFETCH", "TRUE"}}, 0, true},
      {{{"NYVALO_PREFETCH", "0"}}, 0, false},
      {{{"NYVALO_PREFETCH", ""}}, 0, false},
      {{{"NYVALO_PREFETCH", "on"}}, 0, false},
      {{{"NYVALO_NUMA_NODE", "+3"}}, 3, true},
      {{{"NYVALO_NUMA_NODE", "4294967295"}}, 4294967295u, true},
      {{{"NYVALO_NUMA_NODE", "4294967296"}}, 0, true},
      {{{"NYVALO_NUMA_NODE", "1x"}}, 0, true},
  };
  for (const Case& c : cases) {
    ScopedEnv env(c.env);
    const NumaConfig config = NumaConfig::from_env();
    EXPECT_EQ(config.node, c.node);
    EXPECT_EQ(config.prefetch, c.prefetch);
  }
}

TEST(CacheEnvTest, NumbersAndFlags) {
  // env_flag_on takes true in any letter case but not 2, and an unset variable reads as off.
  ScopedEnv env(testing::EnvVars{{"NYVALO_CACHE_SEGMENT_ENTRIES", "+12"}, {"NYVALO_CACHE_DEBUG", "TrUe"}, {"NYVALO_CACHE_AUTO", "2"}});
  EXPECT_EQ(env_usize("NYVALO_CACHE_SEGMENT_ENTRIES"), 12u);
  EXPECT_EQ(env_usize("NYVALO_CACHE_INDEX_BYTES"), std::nullopt);
  EXPECT_TRUE(env_flag_on("NYVALO_CACHE_DEBUG"));
  EXPECT_FALSE(env_flag_on("NYVALO_CACHE_AUTO"));
  EXPECT_FALSE(env_flag_on("NYVALO_PREFETCH"));
}

TEST(StorageCachesTest, BudgetLine) {
  {
    ScopedEnv env;
    ::testing::internal::CaptureStderr();
    // Without the debug flag, default_from_env prints nothing and sets 32 entries and a
    // 268435456-byte budget for both byte caches.
    StorageCaches caches = StorageCaches::default_from_env();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(caches.segment_cache.capacity(), 32u);
    EXPECT_EQ(caches.index_blob_cache.budget_bytes(), 268435456u);
    EXPECT_EQ(caches.bm25_cache.read()->budget_bytes(), 268435456u);
    EXPECT_TRUE(caches.numa.prefetch);
  }
  {
    ScopedEnv env(testing::EnvVars{{"NYVALO_CACHE_DEBUG", "1"}});
    ::testing::internal::CaptureStderr();
    StorageCaches caches = StorageCaches::default_from_env();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "nyvalo: index cache budget 268435456 bytes (segment entries 32)\n");
  }
  {
    // Both switches on still print one line; the sizes are printed as given.
    ScopedEnv env(testing::EnvVars{{"NYVALO_CACHE_DEBUG", "1"}, {"NYVALO_CACHE_AUTO", "1"}});
    ::testing::internal::CaptureStderr();
    // The line prints the constructor's arguments, 0 and 10, while the caches raise them to 1
    // entry and 1024 bytes; NYVALO_CACHE_AUTO does not change this constructor's sizes.
    StorageCaches caches(0, 10);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "nyvalo: index cache budget 10 bytes (segment entries 0)\n");
    EXPECT_EQ(caches.segment_cache.capacity(), 1u);
    EXPECT_EQ(caches.index_blob_cache.budget_bytes(), 1024u);
    EXPECT_EQ(caches.bm25_cache.read()->budget_bytes(), 1024u);
  }
}

TEST(SegmentManagerTest, FixedRegistry) {
  const SegmentManager manager = SegmentManager::create();
  EXPECT_EQ(manager.segment_ids, (std::vector<uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(manager.next_segment_id, 4u);
}

}  // namespace
}  // namespace nyvalo::storage::cache
