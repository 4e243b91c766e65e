// The engine's caches: LRU order and budgets, counters, stale files, invalidation and locks.
#include "storage/cache.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "storage/cache_test_util.h"
#include "storage/columnar/reader.h"
#include "storage/columnar/writer.h"

namespace nyvalo::storage::cache {
namespace {

using columnar::ColumnarDoc;
using testing::replace_by_rename;
using testing::write_bytes;
using testing::write_sidecar;

// env_ is created after the directory in SetUp and reset before it in TearDown, so each test runs
// under its own ScopedEnv.
class CacheTest : public testing::CacheDir {
 protected:
  void SetUp() override {
    testing::CacheDir::SetUp();
    env_ = std::make_unique<testing::ScopedEnv>();
  }
  void TearDown() override {
    env_.reset();
    testing::CacheDir::TearDown();
  }
  // Cache keys are full path strings, so tests build the same string that the caches store.
  std::string key(const std::string& name) const { return path(name).string(); }
  // Writes a file of the given size and maps it; the blob cache charges that size as the entry's
  // weight.
  base::MappedFile mapped(const std::string& name, size_t bytes) {
    write_bytes(path(name), std::string(bytes, 'x'));
    return *base::MappedFile::open(path(name));
  }
  // Copies the mapped bytes into a string so contents can be compared.
  static std::string text(const base::MappedFile& file) {
    return {reinterpret_cast<const char*>(file.data()), file.size()};
  }
  void write_segment(const std::string& name, std::vector<ColumnarDoc> docs) {
    ASSERT_TRUE(columnar::writer::write_segment(path(name), docs, false, {}));
  }
  // Loader that maps the sidecar without any caches and parses it, in the form that bm25_segment
  // and get_or_insert take.
  static auto loader_for(const std::filesystem::path& p) {
    return [p]() -> Result<CachedBm25Segment> {
      NYVALO_ASSIGN_OR_RETURN(base::MappedFile file, get_or_mmap(p, nullptr));
      return CachedBm25Segment::from_mmap(std::move(file));
    };
  }

  std::unique_ptr<testing::ScopedEnv> env_;
};

// SegmentCache is an LRU by entry count, and paths_in_order lists the least recent first. A get
// moves a to the recent end, so with capacity 2 inserting c drops b.
TEST_F(CacheTest, SegmentCacheLruTable) {
  for (const char* name : {"a", "b", "c"}) write_bytes(path(name), name);
  SegmentCache cache(2);
  const base::FileIdentity a = *base::file_identity(path("a"));
  const base::FileIdentity b = *base::file_identity(path("b"));
  cache.insert(key("a"), {ColumnarDoc{1, "one", {}, {}}}, a);
  cache.insert(key("b"), {}, b);
  ASSERT_TRUE(cache.get(key("a")));  // a becomes the most recent
  cache.insert(key("c"), {}, *base::file_identity(path("c")));
  EXPECT_EQ(cache.paths_in_order(), (std::vector<std::string>{key("a"), key("c")}));
  EXPECT_FALSE(cache.get(key("b")));
  // Replacing a present path evicts nothing and moves it to the back.
  cache.insert(key("a"), {ColumnarDoc{2, "two", {}, {}}}, a);
  EXPECT_EQ(cache.paths_in_order(), (std::vector<std::string>{key("c"), key("a")}));
  EXPECT_EQ((*cache.get(key("a")))[0].id, 2u);
  // Two hits come from the gets of a and one miss from b; inserts count neither.
  EXPECT_EQ(cache.hits(), 2u);
  EXPECT_EQ(cache.misses(), 1u);
  // Invalidating an absent key changes nothing.
  cache.invalidate(key("a"));
  cache.invalidate(key("zzz"));
  EXPECT_EQ(cache.paths_in_order(), (std::vector<std::string>{key("c")}));
  // Capacity 0 holds one file.
  SegmentCache tiny(0);
  tiny.insert(key("a"), {}, a);
  tiny.insert(key("b"), {}, b);
  EXPECT_EQ(tiny.paths_in_order(), (std::vector<std::string>{key("b")}));
}

TEST_F(CacheTest, IndexBlobCacheBudgetTable) {
  // The budget is 1024 bytes, and least recent entries leave until a new one fits.
  IndexBlobCache cache(1024);
  cache.insert(key("600"), mapped("600", 600));
  cache.insert(key("300"), mapped("300", 300));
  EXPECT_EQ(cache.used_bytes(), 900u);
  cache.insert(key("500"), mapped("500", 500));  // 300 + 500 fits once 600 leaves
  EXPECT_EQ(cache.paths_in_order(), (std::vector<std::string>{key("300"), key("500")}));
  EXPECT_EQ(cache.used_bytes(), 800u);
  cache.insert(key("2000"), mapped("2000", 2000));  // larger than the budget: alone
  EXPECT_EQ(cache.paths_in_order(), (std::vector<std::string>{key("2000")}));
  EXPECT_EQ(cache.used_bytes(), 2000u);
  // Re-inserting a path replaces its weight; a get makes it the most recent.
  cache.insert(key("300"), mapped("300", 300));
  EXPECT_EQ(cache.used_bytes(), 300u);
  // 300 and 600 now fill 900 bytes. Touching 300 makes 600 the least recent, so inserting 500
  // evicts 600 rather than 300.
  cache.insert(key("600"), mapped("600", 600));
  ASSERT_TRUE(cache.get(key("300")));
  cache.insert(key("500"), mapped("500", 500));
  EXPECT_EQ(cache.paths_in_order(), (std::vector<std::string>{key("300"), key("500")}));
  cache.invalidate(key("300"));
  EXPECT_EQ(cache.used_bytes(), 500u);
  // A budget below 1024 is raised to 1024.
  EXPECT_EQ(IndexBlobCache(1).budget_bytes(), 1024u);
}

TEST_F(CacheTest, GetOrMmapCachesAndAdvises) {
  // Four segment entries and a one-MiB byte budget.
  StorageCaches caches(4, 1 << 20);
  write_bytes(path("idx.bin"), "index bytes");
  auto first = get_or_mmap(path("idx.bin"), &caches);
  ASSERT_TRUE(first);
  auto second = get_or_mmap(path("idx.bin"), &caches);
  ASSERT_TRUE(second);
  // The second call is served from the blob cache, so both results share one mapping.
  EXPECT_EQ(first->data(), second->data());  // one map, shared
  EXPECT_EQ(caches.index_blob_cache.hits(), 1u);
  EXPECT_EQ(caches.index_blob_cache.misses(), 1u);

  // A missing file passes the system error through and caches nothing; an empty file maps to an
  // empty result.
  EXPECT_EQ(get_or_mmap(path("missing.bin"), &caches).error().message, "No such file or directory");
  EXPECT_EQ(caches.index_blob_cache.size(), 1u);
  write_bytes(path("empty.bin"), "");
  auto empty = get_or_mmap(path("empty.bin"), &caches);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // Without caches the file is only mapped.
  auto plain = get_or_mmap(path("idx.bin"), nullptr);
  ASSERT_TRUE(plain);
  EXPECT_NE(plain->data(), first->data());
  // The three misses are idx.bin's first load, missing.bin and empty.bin; the call with nullptr
  // adds nothing.
  EXPECT_EQ(caches.index_blob_cache.misses(), 3u);
}

// Every cache notices a rename, delete or rewrite on the next lookup and reloads instead of
// serving old bytes.
TEST_F(CacheTest, ReplacedFilesAreNeverServedStale) {
  StorageCaches caches(4, 1 << 20);
  // Index file renamed over the cached path: the new bytes.
  write_bytes(path("idx.bin"), "first");
  ASSERT_EQ(text(*get_or_mmap(path("idx.bin"), &caches)), "first");
  replace_by_rename(path("idx.bin"), "second version");
  EXPECT_EQ(text(*get_or_mmap(path("idx.bin"), &caches)), "second version");
  // used_bytes is now just the 14 bytes of "second version", so the old entry's 5 bytes were
  // released.
  EXPECT_EQ(caches.index_blob_cache.used_bytes(), 14u);
  // Deleted: an error, and the stale entry is gone.
  std::filesystem::remove(path("idx.bin"));
  EXPECT_FALSE(get_or_mmap(path("idx.bin"), &caches));
  EXPECT_EQ(caches.index_blob_cache.size(), 0u);
  EXPECT_EQ(caches.index_blob_cache.used_bytes(), 0u);

  // Segment file rewritten in place.
  write_segment("seg.parquet", {ColumnarDoc{1, "old", {}, {}}});
  ASSERT_EQ((*read_segment_cached(path("seg.parquet"), &caches))[0].text, "old");
  // The in-place rewrite is seen, and the next read returns both new rows.
  write_segment("seg.parquet", {ColumnarDoc{1, "newer text", {}, {}}, ColumnarDoc{2, "x", {}, {}}});
  auto rows = read_segment_cached(path("seg.parquet"), &caches);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].text, "newer text");

  // Sidecar replaced by rename, found by the read-locked lookup and by get_or_insert.
  write_sidecar(path("s.bm25.bin"), {{1, "apple"}});
  auto before = caches.bm25_segment(path("s.bm25.bin"), loader_for(path("s.bm25.bin")));
  ASSERT_TRUE(before);
  EXPECT_EQ((*before)->search("apple", 10).ids, (std::vector<uint64_t>{1}));
  write_sidecar(path("s.bm25.bin"), {{7, "apple pie"}, {8, "pear"}});
  // The read-locked get refuses the now-stale entry instead of returning it.
  EXPECT_FALSE(caches.bm25_cache.read()->get(key("s.bm25.bin")));
  auto after = caches.bm25_segment(path("s.bm25.bin"), loader_for(path("s.bm25.bin")));
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)->search("apple", 10).ids, (std::vector<uint64_t>{7}));
  // The earlier handle still searches its own mapping, so readers holding it keep working after a
  // swap.
  EXPECT_EQ((*before)->search("apple", 10).ids, (std::vector<uint64_t>{1}));  // still readable
  auto bm25 = caches.bm25_cache.read();
  EXPECT_EQ(bm25->size(), 1u);
  EXPECT_EQ(bm25->used_bytes(), std::filesystem::file_size(path("s.bm25.bin")));
  // The two misses are the first load and the reload after the rename, and the entry's weight is
  // the new file's size.
  EXPECT_EQ(bm25->misses(), 2u);
}

TEST_F(CacheTest, ReadSegmentCachedHandsOutCopies) {
  StorageCaches caches(4, 1 << 20);
  write_segment("seg.parquet", {ColumnarDoc{5, "five", {{"k", "v"}}, {}}});
  auto first = read_segment_cached(path("seg.parquet"), &caches);
  ASSERT_TRUE(first);
  (*first)[0].text = "changed by the caller";
  auto second = read_segment_cached(path("seg.parquet"), &caches);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)[0], (ColumnarDoc{5, "five", {{"k", "v"}}, {}}));
  EXPECT_EQ(caches.segment_cache.hits(), 1u);
  EXPECT_EQ(caches.segment_cache.misses(), 1u);
  EXPECT_EQ(read_segment_cached(path("none.parquet"), &caches).error().message,
            columnar::reader::read_segment(path("none.parquet")).error().message);
  EXPECT_EQ(caches.segment_cache.size(), 1u);
  EXPECT_EQ(read_segment_cached(path("seg.parquet"), nullptr)->size(), 1u);
}

TEST_F(CacheTest, Bm25GetOrInsertCounting) {
  write_sidecar(path("a.bm25.bin"), {{1, "alpha beta"}, {2, "beta"}});
  write_sidecar(path("b.bm25.bin"), {{3, "gamma"}});
  // The BM25 cache is driven directly here, with a one-MiB budget.
  SegmentBm25Cache cache(1 << 20);
  ASSERT_TRUE(cache.get_or_insert(key("a.bm25.bin"), loader_for(path("a.bm25.bin"))));
  ASSERT_TRUE(cache.get_or_insert(key("b.bm25.bin"), loader_for(path("b.bm25.bin"))));
  EXPECT_EQ(cache.misses(), 2u);
  // get changes nothing.
  ASSERT_TRUE(cache.get(key("a.bm25.bin")));
  EXPECT_EQ(cache.hits(), 0u);
  EXPECT_EQ(cache.paths_in_order(), (std::vector<std::string>{key("a.bm25.bin"), key("b.bm25.bin")}));
  // get_or_insert counts the hit, moves the path back, and never calls the loader.
  auto hit = cache.get_or_insert(key("a.bm25.bin"), []() -> Result<CachedBm25Segment> { return Err("not called"); });
  ASSERT_TRUE(hit);
  EXPECT_EQ((*hit)->search("beta", 10).ids, (std::vector<uint64_t>{1, 2}));  // equal scores: lower id first
  EXPECT_EQ(cache.hits(), 1u);
  EXPECT_EQ(cache.paths_in_order(), (std::vector<std::string>{key("b.bm25.bin"), key("a.bm25.bin")}));
  // A loader error passes through with only the miss counted.
  const uint64_t used = cache.used_bytes();
  auto failed = cache.get_or_insert(key("c.bm25.bin"), []() -> Result<CachedBm25Segment> { return Err("boom"); });
  EXPECT_EQ(failed.error().message, "boom");
  EXPECT_EQ(cache.misses(), 3u);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.used_bytes(), used);
  // Each entry's weight is its sidecar's file size, so used bytes equal the sum of both sizes.
  EXPECT_EQ(cache.used_bytes(), std::filesystem::file_size(path("a.bm25.bin")) + std::filesystem::file_size(path("b.bm25.bin")));
}

TEST_F(CacheTest, Bm25EvictionSubtractsInsertedWeights) {
  // Sidecars of equal size, each above half the smallest budget.
  std::string words;
  for (int i = 0; i < 60; ++i) words += " w" + std::to_string(100 + i);
  for (const char* name : {"a", "b", "c"}) write_sidecar(path(name), {{1, std::string(2, name[0]) + words}});
  const uint64_t size = std::filesystem::file_size(path("a"));
  // 2 * size must reach 1024, the least budget, or the raised budget could hold a third sidecar.
  SegmentBm25Cache cache(2 * size);  // room for two
  ASSERT_GE(2 * size, 1024u) << "sidecars grew smaller than the fixture assumes";
  ASSERT_TRUE(cache.get_or_insert(key("a"), loader_for(path("a"))));
  ASSERT_TRUE(cache.get_or_insert(key("b"), loader_for(path("b"))));
  // a is deleted after caching: its eviction still subtracts the weight it came in with.
  std::filesystem::remove(path("a"));
  // Recomputing a's weight now would give kUnknownSidecarBytes; the used total below shows that
  // the stored weight was subtracted instead.
  EXPECT_EQ(CachedBm25Segment::entry_bytes(path("a")), kUnknownSidecarBytes);
  // c evicts a, the least recent, leaving b and c at exactly two sizes.
  ASSERT_TRUE(cache.get_or_insert(key("c"), loader_for(path("c"))));
  EXPECT_EQ(cache.paths_in_order(), (std::vector<std::string>{key("b"), key("c")}));
  EXPECT_EQ(cache.used_bytes(), 2 * size);
  EXPECT_EQ(cache.used_bytes(), cache.summed_weights());
  cache.invalidate(key("b"));
  EXPECT_EQ(cache.used_bytes(), size);
}

// An empty mapping fails the magic check.
TEST(CachedBm25SegmentTest, FromMmapChecksMagic) {
  EXPECT_EQ(CachedBm25Segment::from_mmap(base::MappedFile()).error().message, "invalid BM25 sidecar (expected NBM3)");
}

// Fewer than four bytes or another magic give one message; the right magic with too few bytes
// after it gives another.
TEST_F(CacheTest, FromMmapErrors) {
  write_bytes(path("short"), "NBM");
  write_bytes(path("other"), "XXXX and more bytes here........");
  write_bytes(path("cut"), std::string("NBM3\x02", 5));
  for (const char* name : {"short", "other"}) {
    EXPECT_EQ(CachedBm25Segment::from_mmap(*base::MappedFile::open(path(name))).error().message,
              "invalid BM25 sidecar (expected NBM3)");
  }
  EXPECT_EQ(CachedBm25Segment::from_mmap(*base::MappedFile::open(path("cut"))).error().message, "invalid NBM3 magic");
}

// combined_stats sums hits and misses over the caches. Here that is one segment hit, plus misses
// for the first read, the missing parquet and the missing blob.
TEST_F(CacheTest, CombinedStats) {
  StorageCaches caches(4, 1 << 20);
  write_segment("s.parquet", {ColumnarDoc{1, "a", {}, {}}});
  ASSERT_TRUE(read_segment_cached(path("s.parquet"), &caches));
  ASSERT_TRUE(read_segment_cached(path("s.parquet"), &caches));
  EXPECT_FALSE(read_segment_cached(path("t.parquet"), &caches));
  EXPECT_FALSE(get_or_mmap(path("missing"), &caches));
  EXPECT_EQ(caches.combined_stats(), (std::pair<uint64_t, uint64_t>{1, 3}));
  write_sidecar(path("x.bm25.bin"), {{1, "w"}});
  // The first bm25_segment call is a miss, and the next two are served under the read lock.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(caches.bm25_segment(path("x.bm25.bin"), loader_for(path("x.bm25.bin"))));
  EXPECT_EQ(caches.combined_stats(), (std::pair<uint64_t, uint64_t>{1, 4}));  // read-locked hits count nothing
}

// Fills two tables, each with a segment, an index blob, a sidecar and a route map. Then t is
// dropped by table name and t2 by folder path.
TEST_F(CacheTest, TableFolderInvalidationByComponents) {
  StorageCaches caches(8, 1 << 20);
  auto fill = [&](const std::string& table) {
    write_segment(table + "/segments/seg_00000.parquet", {ColumnarDoc{1, table, {}, {}}});
    write_bytes(path(table + "/indexes/g.bin"), table);
    write_sidecar(path(table + "/segments/seg_00000.bm25.bin"), {{1, table}});
    replace_by_rename(path(table + "/indexes/bm25.route.bin"), table);
    ASSERT_TRUE(read_segment_cached(path(table + "/segments/seg_00000.parquet"), &caches));
    ASSERT_TRUE(get_or_mmap(path(table + "/indexes/g.bin"), &caches));
    ASSERT_TRUE(caches.bm25_segment(path(table + "/segments/seg_00000.bm25.bin"),
                                    loader_for(path(table + "/segments/seg_00000.bm25.bin"))));
    ASSERT_TRUE(caches.route_mmap(path(table + "/indexes/bm25.route.bin")));
  };
  std::filesystem::create_directories(path("t/segments"));
  std::filesystem::create_directories(path("t2/segments"));
  fill("t");
  fill("t2");
  caches.invalidate_table(dir_, "t");
  EXPECT_EQ(caches.segment_cache.paths_in_order(), (std::vector<std::string>{key("t2/segments/seg_00000.parquet")}));
  EXPECT_EQ(caches.index_blob_cache.paths_in_order(), (std::vector<std::string>{key("t2/indexes/g.bin")}));
  // Only t2's blob, two bytes long, remains.
  EXPECT_EQ(caches.index_blob_cache.used_bytes(), 2u);
  EXPECT_EQ(caches.bm25_cache.read()->paths_in_order(),
            (std::vector<std::string>{key("t2/segments/seg_00000.bm25.bin")}));
  EXPECT_EQ(caches.route_mmaps.read()->size(), 1u);
  caches.invalidate_folder(dir_.string() + "/t2/");  // a trailing separator names the same folder
  EXPECT_EQ(caches.segment_cache.size(), 0u);
  EXPECT_EQ(caches.bm25_cache.read()->used_bytes(), 0u);
  EXPECT_EQ(caches.route_mmaps.read()->size(), 0u);

  // path_is_under compares whole path components of the keys as written. A shared name prefix does
  // not count, nor does the folder itself or an empty folder.
  EXPECT_TRUE(path_is_under("r/t/a", "r/t"));
  EXPECT_TRUE(path_is_under("/r/t/x/y", "/r/t/"));
  EXPECT_FALSE(path_is_under("r/t2/a", "r/t"));
  EXPECT_FALSE(path_is_under("r/t", "r/t"));
  EXPECT_FALSE(path_is_under("./r/t/a", "r/t"));  // keys are compared as given
  EXPECT_FALSE(path_is_under("r/t/a", ""));
}

// Reads after an untold drop and re-create must return the new files' contents.
TEST_F(CacheTest, DroppedAndRecreatedTableGivesNoOldHits) {
  StorageCaches caches(8, 1 << 20);
  const std::filesystem::path seg = path("t/segments/seg_00000.parquet");
  const std::filesystem::path bm25 = path("t/segments/seg_00000.bm25.bin");
  const std::filesystem::path route = path("t/indexes/bm25.route.bin");
  auto create = [&](const std::string& word, int docs) {
    std::vector<ColumnarDoc> rows;
    std::vector<std::pair<uint64_t, std::string>> texts;
    for (int i = 0; i < docs; ++i) {
      rows.push_back(ColumnarDoc{static_cast<uint64_t>(i), word, {}, {}});
      texts.emplace_back(i, word);
    }
    std::filesystem::create_directories(seg.parent_path());
    ASSERT_TRUE(columnar::writer::write_segment(seg, rows, false, {}));
    write_sidecar(bm25, texts);
    write_bytes(route, std::string(docs, '#') + word);
  };
  // Returns the first row's text, the number of BM25 hits for "old new" and the route bytes. It
  // also checks whether the lookups added exactly one hit to combined_stats.
  auto read_all = [&](bool expect_hit) {
    const auto before = caches.combined_stats();
    auto rows = read_segment_cached(seg, &caches);
    auto segment = caches.bm25_segment(bm25, loader_for(bm25));
    auto routes = caches.route_mmap(route);
    EXPECT_TRUE(rows && segment && routes);
    EXPECT_EQ(caches.combined_stats().first - before.first, expect_hit ? 1u : 0u);
    return std::make_tuple((*rows)[0].text, (*segment)->search("old new", 10).ids.size(), text((*routes)));
  };
  create("old", 1);
  // The first read loads everything; the second is served from the caches with one counted hit.
  read_all(false);
  EXPECT_EQ(read_all(true), std::make_tuple(std::string("old"), size_t{1}, std::string("#old")));
  // The table is dropped without telling the caches and created again with other contents.
  std::filesystem::remove_all(path("t"));
  create("new", 2);
  // Nothing cached from the old table is served: no hit is counted, and both new docs match.
  EXPECT_EQ(read_all(false), std::make_tuple(std::string("new"), size_t{2}, std::string("##new")));
  // Dropped and told: the folder's entries leave at once.
  caches.invalidate_table(dir_, "t");
  EXPECT_EQ(caches.segment_cache.size() + caches.bm25_cache.read()->size() + caches.route_mmaps.read()->size(), 0u);
}

// route_map keeps the mapping together with an indexed view parsed from it, and route_mmap returns
// that same cached mapping.
TEST_F(CacheTest, RouteMapsKeepAnIndexedView) {
  StorageCaches caches(4, 1 << 20);
  ASSERT_TRUE(index::sparse::write_route_file(path("r.route.bin"), {{"apple", {0, 2}}, {"pear", {1}}}));
  auto first = caches.route_map(path("r.route.bin"));
  ASSERT_TRUE(first);
  ASSERT_TRUE((*first)->view);
  EXPECT_TRUE((*first)->view->indexed);
  EXPECT_EQ((*first)->view->find_term("apple"), (std::vector<uint32_t>{0, 2}));
  auto again = caches.route_mmap(path("r.route.bin"));
  EXPECT_EQ(again->data(), (*first)->file.data());
  // Not a route file: mapped, no view.
  write_bytes(path("junk.bin"), "junk");
  // A file that does not parse as a route file is still cached, but with no view.
  auto junk = caches.route_map(path("junk.bin"));
  ASSERT_TRUE(junk);
  EXPECT_FALSE((*junk)->view);
  EXPECT_EQ(caches.route_mmap(path("none.bin")).error().message, "No such file or directory");
  // Invalidating junk.bin leaves only r.route.bin cached.
  caches.invalidate_route(path("junk.bin"));
  EXPECT_EQ(caches.route_mmaps.read()->size(), 1u);
}

// PoisonLocked marks its lock poisoned when a write section ends by an exception, and each cache
// reacts only to its own lock.
TEST_F(CacheTest, PoisonedLocks) {
  StorageCaches caches(4, 1 << 20);
  write_sidecar(path("x.bm25.bin"), {{1, "w"}});
  ASSERT_TRUE(caches.bm25_segment(path("x.bm25.bin"), loader_for(path("x.bm25.bin"))));
  write_bytes(path("r.bin"), "NBRT");
  ASSERT_TRUE(caches.route_mmap(path("r.bin")));
  // A loader that throws ends the write section by an exception.
  EXPECT_THROW((void)caches.bm25_segment(path("y.bm25.bin"),
                                         []() -> Result<CachedBm25Segment> { throw std::runtime_error("loader"); }),
               std::runtime_error);
  EXPECT_TRUE(caches.bm25_cache.poisoned());
  // combined_stats now leaves out the poisoned BM25 cache's earlier miss, so both totals read
  // zero.
  EXPECT_EQ(caches.combined_stats(), (std::pair<uint64_t, uint64_t>{0, 0}));
  // Later lookups fail with a lock error instead of serving cached data.
  EXPECT_EQ(caches.bm25_segment(path("x.bm25.bin"), loader_for(path("x.bm25.bin"))).error().message,
            "segment_bm25 cache lock poisoned");
  // The route maps have their own lock: still fine until a writer of theirs fails.
  EXPECT_FALSE(caches.route_mmaps.poisoned());
  // A write guard destroyed during an exception poisons the route maps' lock.
  try {
    auto maps = caches.route_mmaps.write();
    throw std::runtime_error("writer");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(caches.route_mmaps.poisoned());
  // With that lock poisoned, route_mmap still succeeds, but it maps the file anew each time
  // instead of caching it.
  auto one = caches.route_mmap(path("r.bin"));
  auto two = caches.route_mmap(path("r.bin"));
  ASSERT_TRUE(one && two);
  EXPECT_NE(one->data(), two->data());  // mapped on every call
  // A write section that ends normally poisons nothing.
  PoisonLocked<int> value(1);
  { *value.write() = 2; }
  EXPECT_FALSE(value.poisoned());
  EXPECT_EQ(*value.read(), 2);
}

}  // namespace
}  // namespace nyvalo::storage::cache
