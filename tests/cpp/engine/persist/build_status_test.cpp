/*
 * Tests the index build status and build manifest: their exact pretty-printed JSON, round-trips
 * through the parsers, default values for absent keys, and the error texts for refused input. The
 * file-level tests run under a temporary root and follow a status through the mark, read and clear
 * calls. They check that marking ready falls back to building when a listed segment lacks its BM25
 * or lexicon file. They check that a reader polling during rewrites always finds a parseable file.
 * They also cover how segment_sparse_up_to_date weighs file modification times against manifest
 * entries.
 */
#include "engine/index_build/build_status.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "engine/persist/engine_test_util.h"
#include "engine/persist/flush.h"
#include "engine/persist/flush_test_util.h"
#include "engine/index_build/paths.h"
#include "index/sparse/bm25.h"
#include "index/sparse/bm25_lexicon.h"
#include "index/sparse/bm25_nbm3.h"

namespace nyvalo::engine::index_build_status {
namespace {

using testing::RootDir;

TEST(BuildStatusJson, WritesOnlyTheKeysItHas) {
  // The fields are state, phase, segments_done, segments_total, message and updated_unix_secs; an
  // absent phase or message is left out of the JSON, while the counts are written even when they
  // are zero.
  IndexBuildStatus ready{IndexBuildState::kReady, std::nullopt, 0, 0, std::nullopt, 7};
  EXPECT_EQ(status_to_json(ready),
            "{\n  \"state\": \"ready\",\n  \"segments_done\": 0,\n  \"segments_total\": 0,\n"
            "  \"updated_unix_secs\": 7\n}");
  IndexBuildStatus failed{IndexBuildState::kFailed, std::nullopt, 0, 0, std::string("disk full"), 9};
  EXPECT_EQ(status_from_json(status_to_json(failed)).value(), failed);
  IndexBuildStatus building{IndexBuildState::kBuilding, IndexBuildPhase::kMergeBm25, 3, 5, std::nullopt, 1};
  EXPECT_EQ(status_from_json(status_to_json(building)).value(), building);
}

TEST(BuildStatusJson, ReadsDefaultsAndRefusesBadFiles) {
  // Unknown keys and key order are ignored, and only state and updated_unix_secs are required; the
  // rest default to no phase, 0, 0 and no message.
  auto minimal = status_from_json(R"({"updated_unix_secs": 5, "state": "building", "extra": [1]})");
  ASSERT_TRUE(minimal) << minimal.error().message;
  EXPECT_EQ(*minimal, (IndexBuildStatus{IndexBuildState::kBuilding, std::nullopt, 0, 0, std::nullopt, 5}));
  // Refused, in order: a missing updated_unix_secs, an unknown phase, an unknown state, and a
  // duplicated key.
  for (const char* bad : {R"({"state": "ready"})", R"({"state": "ready", "phase": "other", "updated_unix_secs": 1})",
                          R"({"state": "done", "updated_unix_secs": 1})",
                          R"({"state": "ready", "state": "ready", "updated_unix_secs": 1})"}) {
    EXPECT_FALSE(status_from_json(bad)) << bad;
  }
  auto manifest = manifest_from_json(R"({"segments": [{"segment": "seg_00001.parquet", "sparse_done": true}]})");
  ASSERT_TRUE(manifest) << manifest.error().message;
  // An absent parquet_mtime_secs reads as 0.
  EXPECT_EQ(manifest->segments, (std::vector<SegmentBuildRecord>{{"seg_00001.parquet", true, 0}}));
  EXPECT_EQ(manifest_from_json(manifest_to_json(*manifest)).value(), *manifest);
}

TEST(BuildStatusJson, FullFormsAndErrorTexts) {
  const IndexBuildStatus failed{IndexBuildState::kFailed, IndexBuildPhase::kReloadTexts, 2, 3, std::string("x"), 4};
  EXPECT_EQ(status_to_json(failed),
            "{\n  \"state\": \"failed\",\n  \"phase\": \"reload_texts\",\n  \"segments_done\": 2,\n"
            "  \"segments_total\": 3,\n  \"message\": \"x\",\n  \"updated_unix_secs\": 4\n}");
  // The typed JSON value and the parsed text must agree, so both paths produce the same document.
  EXPECT_EQ(base::json::to_json_value(failed), base::json::parse(status_to_json(failed)).value());
  // A positional array is accepted too, with its elements taken in field order.
  EXPECT_EQ(status_from_json(R"(["ready", null, 1, 2, null, 3])").value(),
            (IndexBuildStatus{IndexBuildState::kReady, std::nullopt, 1, 2, std::nullopt, 3}));
  const IndexBuildManifest manifest{{{"a", true, 5}, {"b", false, 0}}};
  EXPECT_EQ(manifest_to_json(manifest),
            "{\n  \"segments\": [\n    {\n      \"segment\": \"a\",\n      \"sparse_done\": true,\n"
            "      \"parquet_mtime_secs\": 5\n    },\n    {\n      \"segment\": \"b\",\n"
            "      \"sparse_done\": false,\n      \"parquet_mtime_secs\": 0\n    }\n  ]\n}");
  // An empty manifest still writes the "segments" key, with an empty array.
  EXPECT_EQ(manifest_to_json({}), "{\n  \"segments\": []\n}");

  const std::pair<const char*, const char*> status_errors[] = {
      {R"({"state": "done", "updated_unix_secs": 1})",
       "unknown variant `done`, expected one of `building`, `ready`, `failed` at line 1 column 16"},
      {R"({"state": "ready", "phase": "x", "updated_unix_secs": 1})",
       "unknown variant `x`, expected one of `segment_bm25`, `merge_bm25`, `table_indexes`, `reload_texts`"},
      {R"(["ready"])", "invalid length 1, expected struct IndexBuildStatus with 6 elements at line 1 column 9"},
      {R"({"state": "ready"})", "missing field `updated_unix_secs` at line 1 column 18"},
  };
  for (const auto& [text, error] : status_errors) {
    auto status = status_from_json(text);
    ASSERT_FALSE(status) << text;
    // rfind(error, 0) == 0 checks the message as a prefix, so the test does not depend on any text
    // that follows.
    EXPECT_EQ(status.error().message.rfind(error, 0), 0u) << status.error().message;
  }
  EXPECT_EQ(manifest_from_json(R"({"segments": [5]})").error().message,
            "invalid type: integer `5`, expected struct SegmentBuildRecord at line 1 column 15");
  EXPECT_EQ(manifest_from_json(R"({})").error().message, "missing field `segments` at line 1 column 2");
}

class BuildStatusFiles : public RootDir {};

TEST_F(BuildStatusFiles, MarkReadAndClear) {
  // Reading fails while no status file exists, and clearing succeeds even when there is nothing to
  // remove.
  EXPECT_FALSE(read_index_build_status(root_, "t"));
  ASSERT_TRUE(clear_index_build_status(root_, "t"));
  ASSERT_TRUE(mark_index_building(root_, "t", IndexBuildPhase::kSegmentBm25, 1, 4));
  auto status = read_index_build_status(root_, "t");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, IndexBuildState::kBuilding);
  EXPECT_EQ(status->phase, IndexBuildPhase::kSegmentBm25);
  EXPECT_EQ(status->segments_done, 1u);
  EXPECT_GT(status->updated_unix_secs, 0u);
  ASSERT_TRUE(mark_index_failed(root_, "t", "boom"));
  EXPECT_EQ(read_index_build_status(root_, "t")->message, std::optional<std::string>("boom"));
  // A truncated file makes the read fail rather than yield a partial status.
  write(build_status_path(root_, "t"), "{\"state\": \"rea");
  EXPECT_FALSE(read_index_build_status(root_, "t"));
  ASSERT_TRUE(clear_index_build_status(root_, "t"));
  EXPECT_FALSE(std::filesystem::exists(build_status_path(root_, "t")));
  // With no manifest file, the read gives an empty manifest instead of an error.
  EXPECT_EQ(read_build_manifest(root_, "t"), IndexBuildManifest{});
}

// "ready" only when every present listed segment has its BM25 and lexicon files; otherwise the
// table waits for a resume ("building" without a phase, with the count of segments that have them).
TEST_F(BuildStatusFiles, ReadyOnlyWhenEverySegmentHasItsFiles) {
  ASSERT_TRUE(persist::flush_batch_with_opts(root_, "t", persist::testing::rows(0, 3), 0, {}));
  ASSERT_TRUE(persist::flush_batch_with_opts(root_, "t", persist::testing::rows(3, 3), 3, {}));
  ASSERT_TRUE(mark_index_ready(root_, "t"));
  EXPECT_EQ(read_index_build_status(root_, "t")->state, IndexBuildState::kReady);
  // Only the lexicon of the second segment is removed; its BM25 file is left in place, yet the
  // segment no longer counts as having its files.
  std::filesystem::remove(persist::segment_bm25_lex_path(root_, "t", "seg_00002.parquet"));
  EXPECT_EQ(count_segments_with_index_files(root_, "t").value(), (SegmentFileCount{1, 2}));
  ASSERT_TRUE(mark_index_ready(root_, "t"));
  const auto status = read_index_build_status(root_, "t");
  EXPECT_EQ(status->state, IndexBuildState::kBuilding);
  EXPECT_EQ(status->phase, std::nullopt);
  EXPECT_EQ(status->segments_done, 1u);
  EXPECT_EQ(status->segments_total, 2u);
}

TEST_F(BuildStatusFiles, AReaderPollingWhileTheStatusIsRewrittenAlwaysParses) {
  ASSERT_TRUE(mark_index_building(root_, "t", IndexBuildPhase::kSegmentBm25, 0, 1000));
  std::atomic<bool> done{false};
  std::atomic<int> unreadable{0};
  std::thread reader([&] {
    while (!done.load()) {
      if (!read_index_build_status(root_, "t")) unreadable.fetch_add(1);
    }
  });
  // The test expects every read to parse, so each of the 200 rewrites must never leave a
  // half-written or missing status file where the reader can see it.
  for (uint32_t i = 1; i <= 200; ++i) {
    ASSERT_TRUE(mark_index_building(root_, "t", IndexBuildPhase::kSegmentBm25, i, 1000));
  }
  done = true;
  reader.join();
  EXPECT_EQ(unreadable.load(), 0);
}

// Sets the modification time of a file, in seconds and nanoseconds.
void set_mtime(const Path& path, int64_t secs, long nanos) {
  // Sets the access time and the modification time to the same value; flag 0 follows symbolic
  // links.
  struct timespec times[2] = {{secs, nanos}, {secs, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST_F(BuildStatusFiles, SegmentSparseUpToDate) {
  const std::string seg = "seg_00001.parquet";
  const Path segment_path = root_ / "t" / "segments" / seg;
  write(segment_path, "parquet bytes");
  index::sparse::Bm25Builder builder;
  builder.add(1, "hello world");
  const auto snapshot = std::move(builder).finish();
  const Path bm25 = persist::segment_bm25_bin_path(root_, "t", seg);
  ASSERT_TRUE(index::sparse::write_nbm3_file(bm25, snapshot));
  const Path lex = persist::segment_bm25_lex_path(root_, "t", seg);
  ASSERT_TRUE(index::sparse::write_lexicon_file(lex, {"hello", "world"}));

  set_mtime(segment_path, 1000, 500);
  const IndexBuildManifest none;
  // With an empty manifest, the BM25 file must be newer than the segment down to the nanosecond:
  // 1000 s 400 ns is older than 1000 s 500 ns, so the index is stale.
  set_mtime(bm25, 1000, 400);  // same second, written before the segment file
  EXPECT_FALSE(segment_sparse_up_to_date(root_, "t", seg, segment_path, none));
  set_mtime(bm25, 1000, 600);  // same second, after it
  EXPECT_TRUE(segment_sparse_up_to_date(root_, "t", seg, segment_path, none));
  set_mtime(bm25, 900, 0);
  EXPECT_FALSE(segment_sparse_up_to_date(root_, "t", seg, segment_path, none));
  const IndexBuildManifest matching{{{"other", true, 1000}, {seg, true, 1000}}};
  // The BM25 file is now at 900 s, older than the segment, yet a manifest entry with sparse_done
  // and parquet_mtime_secs 1000 matching the segment's second counts as up to date; the "other"
  // entry is ignored.
  EXPECT_TRUE(segment_sparse_up_to_date(root_, "t", seg, segment_path, matching));
  const IndexBuildManifest stale{{{seg, true, 999}}};
  // A recorded second of 999 does not match the segment's 1000, so the entry does not help.
  EXPECT_FALSE(segment_sparse_up_to_date(root_, "t", seg, segment_path, stale));
  std::filesystem::remove(lex);
  // Without the lexicon file, even a matching manifest entry is not enough.
  EXPECT_FALSE(segment_sparse_up_to_date(root_, "t", seg, segment_path, matching));
}

}  // namespace
}  // namespace nyvalo::engine::index_build_status
