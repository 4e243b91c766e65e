// Compaction planning: the policy from the environment, the tiered trigger and planner tables, the
// size rules for manifests without metadata, scores and the next segment name.
#include "storage/compaction_policy.h"

#include <gtest/gtest.h>
#include <fstream>
#include <unistd.h>
#include <stdlib.h>

#include <algorithm>
#include <limits>

#include "base/text_format.h"
#include "storage/storage_test_util.h"

namespace nyvalo::storage::compaction {
namespace {

using testing::spit;

// 1 MiB; 1 << 20 is computed in int and fits.
constexpr uint64_t kMiB = 1 << 20;

// A tiered manifest from (tier, created_at, byte_size) triples; names s1, s2, ... in order.
struct Entry {
  uint8_t tier;
  uint64_t created_at;
  uint64_t byte_size = kMiB;
  uint64_t rows = 0;
  uint64_t deleted = 0;
};

// Names follow the entries' order, not created_at, so a plan can show whether the planner orders
// by age or by listing.
TableManifestFile tiered(const std::vector<Entry>& entries) {
  TableManifestFile m;
  for (size_t i = 0; i < entries.size(); ++i) {
    SegmentMeta meta;
    meta.file = base::format_text("s{}", i + 1);
    meta.tier = entries[i].tier;
    meta.created_at = entries[i].created_at;
    meta.byte_size = entries[i].byte_size;
    meta.row_count = entries[i].rows;
    meta.deleted_count = entries[i].deleted;
    m.push_segment_meta(meta);
  }
  return m;
}

// Keeps only each candidate's segment names, so the tables compare groupings and not tiers or
// scores.
std::vector<std::vector<std::string>> groups(const std::vector<MergeCandidate>& candidates) {
  std::vector<std::vector<std::string>> out;
  for (const auto& c : candidates) out.push_back(c.segments);
  return out;
}

// A folder that does not exist. The tiered cases pass with it, so their sizes come from the
// manifest's segment metadata rather than from files.
const std::filesystem::path kNoDir = "/nonexistent-segments";

TEST(CompactPolicyEnv, DefaultsAndTheNumberGrammar) {
  const char* names[] = {"NYVALO_COMPACT_MAX_SEGMENTS", "NYVALO_COMPACT_MIN_MERGE",     "NYVALO_COMPACT_SMALL_BYTES",
                         "NYVALO_COMPACT_TIER0_BYTES",  "NYVALO_COMPACT_TIER1_BYTES",   "NYVALO_COMPACT_TIER2_BYTES",
                         "NYVALO_COMPACT_TIER_THRESHOLD", "NYVALO_COMPACT_BATCH_SIZE"};
  // Every variable is unset first, so from_env must give the table defaults field for field.
  for (const char* name : names) ::unsetenv(name);
  CompactPolicy table_defaults;
  table_defaults.tier_threshold = kTableTierThreshold;
  table_defaults.low_tier_thresholds[0] = 8;
  table_defaults.low_tier_thresholds[1] = 32;
  table_defaults.max_segments = kTableMaxSegments;
  EXPECT_EQ(CompactPolicy::from_env(), table_defaults);
  EXPECT_EQ(table_defaults.tier_threshold, 16u);
  EXPECT_EQ(table_defaults.threshold_of(0), 8u);
  EXPECT_EQ(table_defaults.threshold_of(1), 32u);
  // Only tiers 0 and 1 have their own group size; tier 2 and above use tier_threshold.
  EXPECT_EQ(table_defaults.threshold_of(2), 16u);
  const CompactPolicy d = table_defaults;
  EXPECT_EQ(d.tier_bytes[3], std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(d.batch_size, 65536u);

  struct Case {
    const char* value;
    uint64_t expected;
  };
  const uint64_t kept = d.max_segments;
  EXPECT_EQ(kept, 64u);
  // A value is digits, with an optional leading '+' and leading zeros allowed, and "0" gives 0.
  // Spaces, a minus, an exponent, an empty value, a bare sign or a value past uint64 keep the
  // default.
  const Case cases[] = {{"+12", 12}, {"012", 12}, {" 12", kept}, {"12 ", kept}, {"-1", kept},
                        {"1e3", kept}, {"", kept}, {"+", kept},  {"0", 0},     {"18446744073709551616", kept}};
  for (const Case& c : cases) {
    ::setenv("NYVALO_COMPACT_MAX_SEGMENTS", c.value, 1);
    EXPECT_EQ(CompactPolicy::from_env().max_segments, c.expected) << c.value;
  }
  // Member pointers let one loop check the three fields set by the first three variables.
  uint64_t CompactPolicy::*fields[] = {&CompactPolicy::max_segments, &CompactPolicy::min_merge,
                                       &CompactPolicy::small_bytes};
  // The eight variables get 100 to 107 in list order, so each field's expected value is 100 plus
  // its variable's index.
  for (size_t i = 0; i < 8; ++i) ::setenv(names[i], std::to_string(100 + i).c_str(), 1);
  const CompactPolicy p = CompactPolicy::from_env();
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(p.*fields[i], 100 + i);
  EXPECT_EQ(p.tier_bytes[0], 103u);
  EXPECT_EQ(p.tier_bytes[1], 104u);
  EXPECT_EQ(p.tier_bytes[2], 105u);
  EXPECT_EQ(p.tier_threshold, 106u);
  // NYVALO_COMPACT_TIER_THRESHOLD also replaces the group sizes of tiers 0 and 1.
  EXPECT_EQ(p.threshold_of(0), 106u);
  EXPECT_EQ(p.threshold_of(1), 106u);
  EXPECT_EQ(p.batch_size, 107u);
  // Unset again so that later from_env calls see the defaults.
  for (const char* name : names) ::unsetenv(name);
}

// Each case gives segments as (tier, age, size, rows, deleted), a mode, whether the trigger fires
// and the expected groups. A tiered group is four segments of one tier in age order, and a fifth
// waits. Tiers above 3 join no group. At the bound of eight, Auto alone falls back to merging the
// smallest segments, so s6, s8 and s7 go before the older and larger ones. A segment with exactly
// half its rows deleted is merged in Auto with the smallest others, and 49 of 100 is not enough.
TEST(CompactionPlanner, TieredTriggerAndPlanTable) {
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    CompactMode mode;
    bool trigger;
    std::vector<std::vector<std::string>> plan;
  };
  const Case cases[] = {
      {"one segment", {{0, 1}}, CompactMode::Full, false, {}},
      {"four tier-0 by age", {{0, 4}, {0, 1}, {0, 3}, {0, 2}}, CompactMode::Forced, true,
       {{"s2", "s4", "s3", "s1"}}},
      {"five tier-0: the fifth stays", {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}}, CompactMode::Forced, true,
       {{"s1", "s2", "s3", "s4"}}},
      {"tier 1 fills first", {{0, 1}, {0, 2}, {0, 3}, {1, 4}, {1, 5}, {1, 6}, {1, 7}, {1, 8}}, CompactMode::Forced,
       true, {{"s4", "s5", "s6", "s7"}}},
      {"seven mixed: nothing", {{0, 1}, {0, 2}, {0, 3}, {1, 4}, {1, 5}, {1, 6}, {2, 7}}, CompactMode::Auto, false, {}},
      {"eight mixed, auto fallback", {{0, 1}, {0, 2}, {0, 3}, {1, 4}, {1, 5}, {1, 6}, {2, 7}, {2, 8}},
       CompactMode::Auto, true, {{"s1", "s2", "s3"}}},
      {"eight mixed, forced: no fallback", {{0, 1}, {0, 2}, {0, 3}, {1, 4}, {1, 5}, {1, 6}, {2, 7}, {2, 8}},
       CompactMode::Forced, true, {}},
      {"tier above 3 counts for none", {{4, 1}, {4, 2}, {4, 3}, {4, 4}}, CompactMode::Forced, false, {}},
      {"full: every name", {{0, 3}, {2, 1}, {1, 2}}, CompactMode::Full, false, {{"s1", "s2", "s3"}}},
      {"fallback takes the smallest, not the oldest",
       {{3, 1, 600 * kMiB}, {2, 2, 40 * kMiB}, {2, 3, 40 * kMiB}, {1, 4, 9 * kMiB}, {1, 5, 9 * kMiB},
        {0, 6, kMiB}, {0, 7, 2 * kMiB}, {0, 8, kMiB}},
       CompactMode::Auto, true, {{"s6", "s8", "s7"}}},
      {"top tier groups only like sizes",
       {{3, 1, 900 * kMiB}, {3, 2, 70 * kMiB}, {3, 3, 80 * kMiB}, {3, 4, 2000 * kMiB}, {3, 5, 90 * kMiB},
        {3, 6, 100 * kMiB}},
       CompactMode::Forced, true, {{"s2", "s3", "s5", "s6"}}},
      {"top tier: four of different classes stay", {{3, 1, 70 * kMiB}, {3, 2, 300 * kMiB}, {3, 3, 1200 * kMiB},
                                                    {3, 4, 5000 * kMiB}},
       CompactMode::Forced, false, {}},
      {"half deleted: merged with the smallest others",
       {{3, 1, 600 * kMiB, 100, 50}, {0, 2, kMiB}, {1, 3, 9 * kMiB}, {0, 4, 2 * kMiB}}, CompactMode::Auto, true,
       {{"s1", "s2", "s4"}}},
      {"half deleted, forced: no purge", {{3, 1, 600 * kMiB, 100, 50}, {0, 2, kMiB}}, CompactMode::Forced, true, {}},
      {"less than half deleted: nothing", {{3, 1, 600 * kMiB, 100, 49}, {0, 2, kMiB}}, CompactMode::Auto, false, {}},
      {"top tier: segments below tier 2's bound are a class apart",
       {{3, 1, 10 * kMiB}, {3, 2, 20 * kMiB}, {3, 3, 30 * kMiB}, {3, 4, 70 * kMiB}}, CompactMode::Forced, false, {}},
  };
  // The fallback cases are written for a bound of eight segments.
  CompactPolicy policy;
  policy.max_segments = 8;
  // Each case is checked twice: the trigger and the plan for its mode.
  for (const Case& c : cases) {
    const TableManifestFile m = tiered(c.entries);
    EXPECT_EQ(should_compact_tiered(m, kNoDir, policy), c.trigger) << c.what;
    EXPECT_EQ(groups(pick_merge_candidates(m, kNoDir, policy, c.mode)), c.plan) << c.what;
  }
  // These calls index the case table (5 fallback, 8 full, 12 purge, 3 tier 1), so reordering the
  // table changes what they check.
  auto fallback = pick_merge_candidates(tiered(cases[5].entries), kNoDir, policy, CompactMode::Auto);
  EXPECT_EQ(fallback[0].score, 0.1);
  EXPECT_EQ(fallback[0].from_tier, 0);
  auto full = pick_merge_candidates(tiered(cases[8].entries), kNoDir, policy, CompactMode::Full);
  // A Full plan is one candidate holding every segment, from tier 0 to tier 3, scored with the
  // largest finite double.
  EXPECT_EQ(full[0], (MergeCandidate{{"s1", "s2", "s3"}, 0, 3, 1.7976931348623157e308}));
  // The purge merge stays in tier 3, while the four tier-1 segments move up to tier 2.
  auto purge = pick_merge_candidates(tiered(cases[12].entries), kNoDir, policy, CompactMode::Auto);
  EXPECT_EQ(purge[0].from_tier, 3);
  EXPECT_EQ(purge[0].to_tier, 3);
  auto tier1 = pick_merge_candidates(tiered(cases[3].entries), kNoDir, policy, CompactMode::Forced);
  EXPECT_EQ(tier1[0].from_tier, 1);
  EXPECT_EQ(tier1[0].to_tier, 2);
}

// What a table growing by equal flushes under a policy goes through: the bytes its merges rewrite
// (all of them, and those of each flush's Auto compaction), the most segments it held, and the
// flush (counted from 1) and member count of each merge.
struct Growth {
  // rewritten_at has one entry per flush, holding what that flush's compaction rewrote.
  uint64_t rewritten = 0;
  std::vector<uint64_t> rewritten_at;
  size_t most_segments = 0;
  std::vector<std::pair<uint64_t, size_t>> merges;
};

// Each flush adds one segment sized by flush_bytes, with its tier taken from that size. When
// should_compact_tiered fires, every Auto candidate is applied: its members leave the manifest and
// one segment of their summed bytes is added.
Growth grow(const CompactPolicy& policy, uint64_t flushes, uint64_t flush_bytes) {
  Growth growth;
  TableManifestFile m;
  uint32_t next = 0;
  for (uint64_t f = 0; f < flushes; ++f) {
    SegmentMeta flushed;
    flushed.file = base::format_text("s{}", ++next);
    flushed.byte_size = flush_bytes;
    flushed.created_at = f;
    flushed.tier = SegmentMeta::tier_for_bytes(flushed.byte_size);
    m.push_segment_meta(flushed);
    growth.rewritten_at.push_back(0);
    if (should_compact_tiered(m, kNoDir, policy)) {
      for (const MergeCandidate& candidate : pick_merge_candidates(m, kNoDir, policy, CompactMode::Auto)) {
        SegmentMeta merged;
        merged.file = base::format_text("s{}", ++next);
        merged.created_at = f;
        for (const std::string& name : candidate.segments) {
          auto it = std::find_if(m.segment_meta.begin(), m.segment_meta.end(),
                                 [&](const SegmentMeta& e) { return e.file == name; });
          EXPECT_NE(it, m.segment_meta.end());
          // A candidate naming a segment that is not in the manifest fails the expectation and
          // ends the run with what has been gathered so far.
          if (it == m.segment_meta.end()) return growth;
          merged.byte_size += it->byte_size;
          m.remove_segment(name);
        }
        growth.rewritten += merged.byte_size;
        growth.rewritten_at.back() += merged.byte_size;
        growth.merges.emplace_back(f + 1, candidate.segments.size());
        merged.tier = candidate.to_tier;
        // The merged tier is at least the candidate's to_tier and rises to each tier whose lower
        // bound its size reaches. For example, a size at or above tier_bytes[0] but below
        // tier_bytes[1] gives at least tier 1.
        for (uint8_t t = 0; t < 3 && merged.byte_size >= policy.tier_bytes[t]; ++t) {
          merged.tier = std::max<uint8_t>(merged.tier, t + 1);
        }
        m.push_segment_meta(merged);
      }
    }
    // The count is taken after each flush's compaction, so the peak excludes the moment before
    // merging.
    growth.most_segments = std::max(growth.most_segments, m.segments.size());
  }
  return growth;
}

// Tables growing by equal flushes: with tiered groups of like size (and the fallback merging the
// smallest) each row is rewritten a number of times logarithmic in the table, and the segment count
// stays under the bound.
TEST(CompactionPlanner, RewritesGrowLogarithmically) {
  // A default-constructed policy, not the one from the environment.
  const CompactPolicy policy;
  struct Case {
    uint64_t flushes;
    double most_rewrites_per_row;
  };
  // The allowed rewrites per row grow by two for each tenfold increase in flushes.
  const Case cases[] = {{200, 4}, {2000, 6}, {20000, 8}};
  for (const Case& c : cases) {
    const Growth growth = grow(policy, c.flushes, kMiB / 2);
    // Rewritten bytes divided by all bytes flushed. A value of 4 means each flushed byte was
    // rewritten four times on average.
    const double per_row = static_cast<double>(growth.rewritten) / static_cast<double>(c.flushes * (kMiB / 2));
    EXPECT_LE(per_row, c.most_rewrites_per_row) << c.flushes;
    EXPECT_LT(growth.most_segments, policy.max_segments) << c.flushes;
  }
}

// A table's own policy merges the segments its adds write in groups of 8 and those merged
// segments in groups of 32: over flushes of 1.7 MiB the rewrite comes at an even pace from the
// eighth flush on (each ten flushes rewrite eight or sixteen flushes' bytes), a row is rewritten
// once until 256 flushes' rows join, and no more often than with groups of 16 in every tier.
// NYVALO_COMPACT_TIER_THRESHOLD sets every tier's group, those of tiers 0 and 1 included.
TEST(CompactionPlanner, TablePolicyMergesAddsInEightsAndMergedSegmentsInThirtyTwos) {
  ::unsetenv("NYVALO_COMPACT_TIER_THRESHOLD");
  const CompactPolicy policy = CompactPolicy::from_env();
  const uint64_t flush = 1782579;  // a 1,000-row hybrid batch
  const Growth growth = grow(policy, 300, flush);
  std::vector<std::pair<uint64_t, size_t>> expected;
  // Groups of 8 come at every eighth flush up to 296. 256 = 8 * 32, so the 32nd merged segment
  // appears at flush 256.
  for (uint64_t f = 8; f <= 300; f += 8) {
    expected.emplace_back(f, 8);
    if (f == 256) expected.emplace_back(f + 1, 32);  // at the next flush's compaction
  }
  EXPECT_EQ(growth.merges, expected);
  // rewritten_at[f] belongs to flush f + 1. Each block of ten flushes holds one or two multiples
  // of 8, for example 31 to 40 holds 32 and 40.
  for (uint64_t tenth = 0; tenth < 10; ++tenth) {
    uint64_t bytes = 0;
    for (uint64_t f = tenth * 10; f < tenth * 10 + 10; ++f) bytes += growth.rewritten_at[f];
    EXPECT_TRUE(bytes == 8 * flush || bytes == 16 * flush) << tenth;
  }
  EXPECT_LT(growth.most_segments, policy.max_segments);

  ::setenv("NYVALO_COMPACT_TIER_THRESHOLD", "16", 1);
  const CompactPolicy sixteen = CompactPolicy::from_env();
  ::unsetenv("NYVALO_COMPACT_TIER_THRESHOLD");
  const Growth sixteens = grow(sixteen, 300, flush);
  // With 16 in every tier, the first merge is sixteen segments at flush 16.
  EXPECT_EQ(sixteens.merges.front(), (std::pair<uint64_t, size_t>{16, 16}));
  // At 300 flushes the default may rewrite up to sixteen flushes' bytes more, and at 1000 and 5000
  // flushes at most 5% more (21/20).
  EXPECT_LE(growth.rewritten, sixteens.rewritten + 16 * flush);
  for (uint64_t flushes : {1000, 5000}) {
    EXPECT_LE(grow(policy, flushes, flush).rewritten, grow(sixteen, flushes, flush).rewritten * 21 / 20) << flushes;
  }
}

TEST(CompactionPlanner, ScoresOrderGroups) {
  const CompactPolicy policy;
  // Two groups of 1 MiB entries score 6.0 each and keep their age order; 4 KiB entries come first.
  std::vector<Entry> entries;
  // Eight 1 MiB segments form two age-ordered groups of four, and four 4 KiB segments form a
  // third.
  for (uint64_t i = 0; i < 8; ++i) entries.push_back({0, i, kMiB});
  for (uint64_t i = 8; i < 12; ++i) entries.push_back({0, i, 4096});
  auto plan = pick_merge_candidates(tiered(entries), kNoDir, policy, CompactMode::Forced);
  ASSERT_EQ(plan.size(), 3u);
  EXPECT_EQ(plan[0].segments.front(), "s9");
  EXPECT_EQ(plan[0].score, 4 + 512.0);
  EXPECT_EQ(plan[1].segments.front(), "s1");
  EXPECT_EQ(plan[1].score, 6.0);
  EXPECT_EQ(plan[2].segments.front(), "s5");

  // Two of the four segments have half their rows deleted, which changes the score from that of
  // the plain groups above.
  auto m = tiered({{0, 1, 2 * kMiB, 10, 5}, {0, 2, 2 * kMiB, 10, 5}, {0, 3, 2 * kMiB, 10, 0}, {0, 4, 2 * kMiB}});
  EXPECT_EQ(pick_merge_candidates(m, kNoDir, policy, CompactMode::Forced)[0].score, 5.25);

  // Four 1 GiB top-tier segments; 1 << 30 fits in int.
  auto big = tiered({{3, 1, 1 << 30}, {3, 2, 1 << 30}, {3, 3, 1 << 30}, {3, 4, 1 << 30}});
  EXPECT_EQ(pick_merge_candidates(big, kNoDir, policy, CompactMode::Forced)[0].score, 1 + 0.28125);

  // Tier bounds at the top of the range do not wrap: the fill part is summed in floating point.
  CompactPolicy huge;
  // With both bounds at the uint64 maximum, the score must exceed 1e18 and not wrap around.
  huge.tier_bytes[0] = huge.tier_bytes[1] = std::numeric_limits<uint64_t>::max();
  auto t1 = tiered({{1, 1, 1}, {1, 2, 1}, {1, 3, 1}, {1, 4, 1}});
  EXPECT_GT(pick_merge_candidates(t1, kNoDir, huge, CompactMode::Forced)[0].score, 1e18);
}

// With a group size of 0 the trigger still fires, but Forced forms no group. Once three segments
// reach max_segments, Auto falls back to merging all three.
TEST(CompactionPlanner, ThresholdZeroFormsNoTieredGroups) {
  CompactPolicy policy;
  policy.tier_threshold = 0;
  auto m = tiered({{0, 1}, {0, 2}, {0, 3}});
  EXPECT_TRUE(should_compact_tiered(m, kNoDir, policy));
  EXPECT_TRUE(pick_merge_candidates(m, kNoDir, policy, CompactMode::Forced).empty());
  policy.max_segments = 3;
  EXPECT_EQ(groups(pick_merge_candidates(m, kNoDir, policy, CompactMode::Auto)),
            (std::vector<std::vector<std::string>>{{"s1", "s2", "s3"}}));
}

// Reuses testing::TableDir, whose table_dir() holds the segment files these tests create.
class SizeRules : public testing::TableDir {};

// These manifests list only names and carry no segment metadata, so sizes come from the files: s
// is 10 bytes, L is 200 bytes and m has no file. With small_bytes at 100, runs of small files are
// grouped.
TEST_F(SizeRules, RunsOfSmallFilesAndTheFallback) {
  const std::filesystem::path dir = table_dir() / "segments";
  CompactPolicy policy;
  policy.small_bytes = 100;
  policy.max_segments = 8;
  auto manifest_of = [&](const std::string& sizes) {
    TableManifestFile m;
    for (size_t i = 0; i < sizes.size(); ++i) {
      const std::string name = base::format_text("f{}", i + 1);
      if (sizes[i] != 'm') spit(dir / name, std::string(sizes[i] == 'L' ? 200 : 10, 'x'));
      m.segments.push_back(name);
    }
    return m;
  };
  // s = small, L = large, m = missing (size 0, small).
  auto m = manifest_of("sssLs");
  EXPECT_TRUE(should_compact_tiered(m, dir, policy));
  auto plan = pick_merge_candidates(m, dir, policy, CompactMode::Forced);
  // The leading run of three small files merges from tier 0 to tier 1 with score 1.0, and the
  // single small file after the large one stays.
  EXPECT_EQ(plan, (std::vector<MergeCandidate>{{{"f1", "f2", "f3"}, 0, 1, 1.0}}));

  // Runs of small files here are 2, 2, 2 and 1, with the missing file counted as small. None
  // reaches the three merged above, so Forced plans nothing. Ten segments exceed the bound of
  // eight, so Auto falls back to groups of three in listing order, large files included.
  auto ten = manifest_of("ssLssLsmLs");
  EXPECT_TRUE(pick_merge_candidates(ten, dir, policy, CompactMode::Forced).empty());
  auto fallback = pick_merge_candidates(ten, dir, policy, CompactMode::Auto);
  EXPECT_EQ(groups(fallback), (std::vector<std::vector<std::string>>{
                                  {"f1", "f2", "f3"}, {"f4", "f5", "f6"}, {"f7", "f8", "f9"}}));
  EXPECT_EQ(fallback[0].score, 0.5);

  // One or two segments never trigger.
  EXPECT_FALSE(should_compact_tiered(manifest_of("sL"), dir, policy));
  EXPECT_FALSE(should_compact_tiered(manifest_of("s"), dir, policy));
  EXPECT_EQ(segment_size(dir, "f1"), 10u);
  // The path leads back to the same file through "..", yet the size is 0: a name with path parts
  // is not read.
  EXPECT_EQ(segment_size(dir, "../segments/f1"), 0u);
}

// An empty list gives number 1, padded to five digits.
TEST(CompactionNames, NextSegmentName) {
  TableManifestFile m;
  EXPECT_EQ(*next_segment_name(m.segments), "seg_00001.parquet");
  // The highest number counted here is 9, so the next is 10. seg_4294967296 lies past the uint32
  // range and is not counted; otherwise the call would fail as in the last case below.
  m.segments = {"seg_00001.parquet", "seg_00007.parquet", "other.parquet", "seg_+9.parquet", "seg_.parquet",
                "seg_4294967296.parquet", "seg_1a.parquet"};
  EXPECT_EQ(*next_segment_name(m.segments), "seg_00010.parquet");
  // Numbers wider than five digits keep their width.
  m.segments = {"seg_123455.parquet"};
  EXPECT_EQ(*next_segment_name(m.segments), "seg_123456.parquet");
  m.segments = {"seg_4294967295.parquet"};
  // The uint32 maximum has no next number. The error names the file that reached it and offers no
  // wrapped-around seg_00000.
  auto past = next_segment_name(m.segments);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message.find("seg_00000"), std::string::npos);
  EXPECT_NE(past.error().message.find("seg_4294967295.parquet"), std::string::npos);
}

// A new segment's number is above every segment file of the folder, listed or not.
TEST(CompactionNames, NextFreeSegmentNameIsAboveEveryFilePresent) {
  // The process id keeps the folder apart from other test processes running at the same time.
  const auto dir = std::filesystem::temp_directory_path() / ("nyvalo_free_name_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const std::vector<std::string> listed = {"seg_00002.parquet"};
  // A missing folder is not an error, and the listed names alone decide.
  EXPECT_EQ(*next_free_segment_name(dir, listed), "seg_00003.parquet");  // no folder yet
  std::filesystem::create_directories(dir);
  // Unlisted files count: seg_00009 lifts the next number to 10. The temporary file and "x" are
  // not segment files and are not counted.
  for (const char* name : {"seg_00001.parquet", "seg_00009.parquet", "seg_00011.parquet.round1.0.tmp", "x"}) {
    std::ofstream(dir / name) << "x";
  }
  EXPECT_EQ(*next_free_segment_name(dir, listed), "seg_00010.parquet");
  // A listed name above every file present wins.
  EXPECT_EQ(*next_free_segment_name(dir, std::vector<std::string>{"seg_00040.parquet"}), "seg_00041.parquet");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace nyvalo::storage::compaction
