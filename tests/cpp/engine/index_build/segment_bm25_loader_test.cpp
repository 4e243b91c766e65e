// The segment BM25 sidecar loader: maps without any cache and reports refused files in full.
#include "engine/index_build/segment_bm25_loader.h"

#include <gtest/gtest.h>

#include "storage/cache.h"
#include "storage/cache_test_util.h"

namespace nyvalo::engine::persist {
namespace {

// Each test writes and reads its files through path() of the CacheDir fixture, so the files stay
// within the fixture's directory.
class SegmentBm25Loader : public storage::cache::testing::CacheDir {};

// Doc 9 holds "red" twice and doc 4 once, so doc 9 ranks first; a limit of 1 keeps only doc 9, and
// "green", found in no doc, gives an empty result.
TEST_F(SegmentBm25Loader, LoadsSearchableSidecars) {
  storage::cache::testing::write_sidecar(path("s.bm25.bin"), {{4, "red fox"}, {9, "red red hen"}, {11, "blue"}});
  auto segment = load_cached_bm25_segment(path("s.bm25.bin"));
  ASSERT_TRUE(segment);
  EXPECT_EQ(segment->meta.doc_count, 3u);
  EXPECT_EQ(segment->search("red", 10).ids, (std::vector<uint64_t>{9, 4}));
  EXPECT_EQ(segment->search("red", 1).ids, (std::vector<uint64_t>{9}));
  EXPECT_TRUE(segment->search("green", 10).empty());
}

// A wrong magic and a right magic with an old version byte both get the message that names the
// path and how to rebuild. A missing file gets only the system's error text, without that
// wrapping.
TEST_F(SegmentBm25Loader, ReportsRefusedFiles) {
  storage::cache::testing::write_bytes(path("bad.bm25.bin"), "NOPE....");
  storage::cache::testing::write_bytes(path("old.bm25.bin"), std::string("NBM3\x01", 5) + std::string(15, '\0'));
  EXPECT_EQ(load_cached_bm25_segment(path("bad.bm25.bin")).error().message,
            "invalid BM25 sidecar at " + path("bad.bm25.bin").string() +
                " (expected NBM3): invalid BM25 sidecar (expected NBM3); re-run: nyvalo-ingest resume");
  EXPECT_EQ(load_cached_bm25_segment(path("old.bm25.bin")).error().message,
            "invalid BM25 sidecar at " + path("old.bm25.bin").string() +
                " (expected NBM3): unsupported NBM3 version 1 (expected 3); re-run: nyvalo-ingest resume");
  EXPECT_EQ(load_cached_bm25_segment(path("missing.bm25.bin")).error().message, "No such file or directory");
}

// The loader runs as the callback of StorageCaches::bm25_segment: the BM25 cache counts its one
// miss, and the index blob cache stays empty with no misses.
TEST_F(SegmentBm25Loader, RunsAsTheCacheLoaderWithoutTouchingCaches) {
  storage::cache::testing::ScopedEnv env;
  storage::cache::StorageCaches caches(4, 1 << 20);
  storage::cache::testing::write_sidecar(path("s.bm25.bin"), {{1, "one"}});
  auto segment = caches.bm25_segment(path("s.bm25.bin"), [&] { return load_cached_bm25_segment(path("s.bm25.bin")); });
  ASSERT_TRUE(segment);
  EXPECT_EQ(caches.index_blob_cache.size(), 0u);
  EXPECT_EQ(caches.index_blob_cache.misses(), 0u);
  EXPECT_EQ(caches.bm25_cache.read()->misses(), 1u);
}

}  // namespace
}  // namespace nyvalo::engine::persist
