// Lexical search over a table's segment BM25 files: the file list, the segment pre-filter through
// the route file and the lexicons, cached and uncached searches of one segment, and the search of
// many segments on a pool.
#include "engine/persist/segment_search.h"

#include <gtest/gtest.h>

#include <fstream>

#include "engine/persist/engine_test_util.h"
#include "engine/persist/segment_table_util.h"
#include "engine/index_build/table_indexes.h"
#include "storage/cache.h"

namespace nyvalo::engine::persist {
namespace {

using storage::cache::StorageCaches;
using testing::Row;

constexpr const char* kTable = "t";

class SegmentSearch : public engine::testing::RootDir {
 protected:
  // Three segments: apple (ids 0..3), banana (10..13), cherry (20..23), with BM25 files.
  void make_fruit_table() {
    names_ = testing::bulk_table(root_, kTable,
                                 {testing::rows_of(0, 4, "apple"), testing::rows_of(10, 4, "banana"),
                                  testing::rows_of(20, 4, "cherry")});
    for (const std::string& name : names_) testing::write_segment_bm25(root_, kTable, name);
  }

  void set_routed() {
    auto manifest = testing::manifest_of(root_, kTable);
    manifest.query_mode = storage::QueryMode::routed;
    ASSERT_TRUE(manifest.save(storage::TableManifestFile::path_for_table(root_, kTable)));
  }

  std::vector<uint32_t> filter(std::string_view query, StorageCaches* caches = nullptr, uint32_t count = 3) {
    auto kept = filter_bm25_segment_indices(root_, kTable, count, query, caches);
    EXPECT_TRUE(kept) << kept.error().message;
    return kept ? *kept : std::vector<uint32_t>{99};
  }

  std::vector<std::string> names_;
};

TEST_F(SegmentSearch, ListsOneEntryPerSegment) {
  auto none = list_segment_bm25_bins(root_, kTable);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  make_fruit_table();
  std::filesystem::remove(segment_bm25_bin_path(root_, kTable, names_[1]));
  auto bins = list_segment_bm25_bins(root_, kTable);
  ASSERT_TRUE(bins) << bins.error().message;
  ASSERT_EQ(bins->size(), 3u);
  EXPECT_EQ((*bins)[0], segment_bm25_bin_path(root_, kTable, names_[0]));
  EXPECT_FALSE((*bins)[1]);
  EXPECT_EQ((*bins)[2], segment_bm25_bin_path(root_, kTable, names_[2]));

  write(storage::TableManifestFile::path_for_table(root_, kTable), "{");
  EXPECT_FALSE(list_segment_bm25_bins(root_, kTable));
}

TEST_F(SegmentSearch, LexiconsChooseTheSegments) {
  make_fruit_table();
  StorageCaches caches(4, 1 << 20);
  for (StorageCaches* c : {static_cast<StorageCaches*>(nullptr), &caches}) {
    EXPECT_EQ(filter("apple", c), (std::vector<uint32_t>{0}));
    EXPECT_EQ(filter("Cherry, APPLE!", c), (std::vector<uint32_t>{0, 2}));
    EXPECT_EQ(filter("doc", c), (std::vector<uint32_t>{0, 1, 2}));
    // No term, or no segment holding one: every segment.
    EXPECT_EQ(filter("?!...", c), (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ(filter("durian", c), (std::vector<uint32_t>{0, 1, 2}));
    // At most segment_count names are visited; the fallback uses segment_count too.
    EXPECT_EQ(filter("cherry", c, 2), (std::vector<uint32_t>{0, 1}));
  }
  // Parsed lexicons are kept: one map per lexicon file.
  EXPECT_EQ(caches.lexicon_maps.read()->size(), 3u);

  // A segment without a lexicon is never chosen; one whose lexicon does not parse always is.
  std::filesystem::remove(segment_bm25_lex_path(root_, kTable, names_[0]));
  write(segment_bm25_lex_path(root_, kTable, names_[1]), "garbage");
  for (StorageCaches* c : {static_cast<StorageCaches*>(nullptr), &caches}) {
    EXPECT_EQ(filter("apple cherry", c), (std::vector<uint32_t>{1, 2}));
  }
  // A lexicon that cannot be read fails the call.
  std::filesystem::remove(segment_bm25_lex_path(root_, kTable, names_[2]));
  std::filesystem::create_directories(segment_bm25_lex_path(root_, kTable, names_[2]));
  EXPECT_FALSE(filter_bm25_segment_indices(root_, kTable, 3, "cherry", nullptr));
  EXPECT_FALSE(filter_bm25_segment_indices(root_, kTable, 3, "cherry", &caches));
}

TEST_F(SegmentSearch, SmallTablesAndMissingManifests) {
  // No manifest: the count decides, and with more than one segment every one is chosen.
  EXPECT_EQ(filter("apple", nullptr, 1), (std::vector<uint32_t>{0}));
  EXPECT_EQ(filter("apple", nullptr, 3), (std::vector<uint32_t>{0, 1, 2}));
  // A manifest listing no segment, or one, answers [0] without reading a lexicon.
  ASSERT_TRUE(ensure_table_on_disk(root_, kTable));
  EXPECT_EQ(filter("apple", nullptr, 5), (std::vector<uint32_t>{0}));
  testing::bulk_segment(root_, kTable, testing::rows_of(0, 2, "apple"));
  EXPECT_EQ(filter("banana", nullptr, 5), (std::vector<uint32_t>{0}));
  // A manifest that does not load fails once there are terms.
  write(storage::TableManifestFile::path_for_table(root_, kTable), "[]");
  EXPECT_FALSE(filter_bm25_segment_indices(root_, kTable, 3, "apple", nullptr));
  EXPECT_EQ(filter("...", nullptr, 2), (std::vector<uint32_t>{0, 1}));
}

TEST_F(SegmentSearch, RoutedTablesAskTheRouteFirst) {
  make_fruit_table();
  ASSERT_TRUE(build_bm25_route_index(root_, kTable));
  set_routed();
  // Without the lexicons the route alone must answer.
  for (const std::string& name : names_) std::filesystem::remove(segment_bm25_lex_path(root_, kTable, name));
  StorageCaches caches(4, 1 << 20);
  for (StorageCaches* c : {static_cast<StorageCaches*>(nullptr), &caches}) {
    EXPECT_EQ(filter("banana", c), (std::vector<uint32_t>{1}));
    EXPECT_EQ(filter("cherry banana", c), (std::vector<uint32_t>{1, 2}));
    // Terms the route does not know: the lexicons decide (none here, so every segment).
    EXPECT_EQ(filter("durian", c), (std::vector<uint32_t>{0, 1, 2}));
  }
  // A rebuilt route is read again, never answered from the old mapping.
  std::filesystem::remove(segment_bm25_lex_path(root_, kTable, names_[0]));
  testing::write_segment_bm25(root_, kTable, names_[2]);
  ASSERT_TRUE(build_bm25_route_index(root_, kTable));
  EXPECT_EQ(filter("banana", &caches), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(filter("cherry", &caches), (std::vector<uint32_t>{2}));
  // A route file that does not open is passed over.
  write(table_bm25_route_path(root_, kTable), "NOPE");
  EXPECT_EQ(filter("cherry", nullptr), (std::vector<uint32_t>{2}));
  EXPECT_EQ(filter("cherry", &caches), (std::vector<uint32_t>{2}));
}

TEST_F(SegmentSearch, SearchesOneSegmentFile) {
  make_fruit_table();
  const Path bin = segment_bm25_bin_path(root_, kTable, names_[1]);
  auto hits = search_segment_bm25_at_path(bin, "banana", 2, nullptr);
  ASSERT_TRUE(hits) << hits.error().message;
  EXPECT_EQ(hits->ids, (std::vector<uint64_t>{10, 11}));
  EXPECT_TRUE(search_segment_bm25_at_path(root_ / "missing.bm25.bin", "banana", 2, nullptr)->empty());

  // Through the cache: mapped once, one miss and no hit for two searches.
  StorageCaches caches(4, 1 << 20);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(search_segment_bm25_at_path(bin, "banana", 2, &caches)->ids, hits->ids);
  EXPECT_EQ(caches.bm25_cache.read()->misses(), 1u);
  EXPECT_EQ(caches.bm25_cache.read()->hits(), 0u);

  // A replaced file is searched anew, never answered from the old entry.
  ASSERT_TRUE(save_segment_bm25_sidecar(root_, kTable, names_[1],
                                        engine::persist::bm25_snapshot_from_documents(
                                            testing::to_columnar(
                                            {{10, "banana split", {}}, {11, "kiwi", {}}, {12, "kiwi", {}}, {13, "kiwi", {}}}))));
  EXPECT_EQ(search_segment_bm25_at_path(bin, "banana", 2, &caches)->ids, (std::vector<uint64_t>{10}));

  // A file that is not NBM3 is rebuilt from its segment's rows and written again, cached or not.
  for (StorageCaches* with : {static_cast<StorageCaches*>(nullptr), &caches}) {
    write(bin, "NOPE....");
    ::testing::internal::CaptureStderr();
    auto rebuilt = search_segment_bm25_at_path(bin, "banana", 2, with);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(rebuilt) << rebuilt.error().message;
    EXPECT_EQ(rebuilt->ids, hits->ids);
    EXPECT_TRUE(load_segment_bm25_sidecar(root_, kTable, names_[1], nullptr));
  }

  // Without its segment the file cannot be rebuilt: the loader's message, and nothing cached.
  write(bin, "NOPE....");
  std::filesystem::remove(storage::TableManifestFile::segments_dir(root_, kTable) / names_[1]);
  const std::string message = "invalid BM25 sidecar at " + bin.string() +
                              " (expected NBM3): invalid BM25 sidecar (expected NBM3); re-run: nyvalo-ingest resume";
  EXPECT_EQ(search_segment_bm25_at_path(bin, "banana", 2, nullptr).error().message, message);
  EXPECT_EQ(search_segment_bm25_at_path(bin, "banana", 2, &caches).error().message, message);
  EXPECT_EQ(search_segment_bm25_at_path(bin, "banana", 2, &caches).error().message, message);
}

TEST_F(SegmentSearch, RecreatedTableIsNeverAnsweredFromOldEntries) {
  make_fruit_table();
  StorageCaches caches(4, 1 << 20);
  EXPECT_EQ(filter("apple", &caches), (std::vector<uint32_t>{0}));
  EXPECT_EQ(search_segment_bm25_sidecar(root_, kTable, 0, "apple", 1, &caches)->ids, (std::vector<uint64_t>{0}));

  ASSERT_TRUE(drop_table(root_, kTable));
  names_ = testing::bulk_table(root_, kTable,
                               {testing::rows_of(50, 2, "kiwi"), testing::rows_of(60, 2, "apple"),
                                testing::rows_of(70, 2, "lime")});
  for (const std::string& name : names_) testing::write_segment_bm25(root_, kTable, name);
  EXPECT_EQ(filter("apple", &caches), (std::vector<uint32_t>{1}));
  EXPECT_EQ(search_segment_bm25_sidecar(root_, kTable, 0, "kiwi", 1, &caches)->ids, (std::vector<uint64_t>{50}));
  EXPECT_TRUE(search_segment_bm25_sidecar(root_, kTable, 0, "apple", 1, &caches)->empty());
}

TEST_F(SegmentSearch, SearchesBySegmentNumberWithinTheList) {
  EXPECT_TRUE(search_segment_bm25_sidecar(root_, kTable, 0, "apple", 5, nullptr)->empty());
  make_fruit_table();
  EXPECT_EQ(search_segment_bm25_sidecar(root_, kTable, 2, "cherry", 1, nullptr)->ids, (std::vector<uint64_t>{20}));
  EXPECT_TRUE(search_segment_bm25_sidecar(root_, kTable, 3, "cherry", 5, nullptr)->empty());
  EXPECT_TRUE(search_segment_bm25_sidecar(root_, kTable, UINT32_MAX, "cherry", 5, nullptr)->empty());
  write(storage::TableManifestFile::path_for_table(root_, kTable), "{");
  EXPECT_FALSE(search_segment_bm25_sidecar(root_, kTable, 0, "apple", 5, nullptr));
}

TEST_F(SegmentSearch, SearchesManySegmentsOnAPool) {
  std::vector<std::vector<Row>> segments;
  for (uint64_t s = 0; s < 8; ++s) {
    std::vector<Row> rows;
    for (uint64_t i = 0; i < 20; ++i) {
      const uint64_t id = s * 100 + i;
      rows.push_back({id, base::format_text("common word{} {}", i % 5, i % 3 == 0 ? "rare rare" : "plain"), {}});
    }
    segments.push_back(std::move(rows));
  }
  auto names = testing::bulk_table(root_, kTable, segments);
  for (const std::string& name : names) testing::write_segment_bm25(root_, kTable, name);
  std::filesystem::remove(segment_bm25_bin_path(root_, kTable, names[3]));
  auto bins = list_segment_bm25_bins(root_, kTable);
  ASSERT_TRUE(bins);

  const std::vector<uint32_t> chosen = {0, 1, 2, 3, 4, 5, 6, 7, 8, 40};
  StorageCaches caches(16, 1 << 22);
  auto serial = search_segments_bm25(root_, kTable, *bins, chosen, "rare word2", 4, nullptr, 1);
  auto parallel = search_segments_bm25(root_, kTable, *bins, chosen, "rare word2", 4, &caches, 4);
  ASSERT_EQ(serial.size(), chosen.size());
  ASSERT_EQ(parallel.size(), chosen.size());
  std::vector<core::CandidateSet> hits;
  for (size_t i = 0; i < chosen.size(); ++i) {
    ASSERT_TRUE(serial[i] && parallel[i]);
    EXPECT_EQ(serial[i]->ids, parallel[i]->ids);
    // Segments without a file, or beyond the list, answer empty.
    EXPECT_EQ(serial[i]->empty(), chosen[i] == 3 || chosen[i] >= 8) << chosen[i];
    for (uint64_t id : serial[i]->ids) EXPECT_EQ(id / 100, chosen[i]);
    hits.push_back(*serial[i]);
  }
  // The merge keeps the best scores, ties by ascending id.
  const core::CandidateSet best = merge_segment_hits(hits, 5);
  ASSERT_EQ(best.size(), 5u);
  for (size_t i = 1; i < best.size(); ++i) {
    EXPECT_TRUE(best.scores[i - 1] > best.scores[i] ||
                (best.scores[i - 1] == best.scores[i] && best.ids[i - 1] < best.ids[i]));
  }
  EXPECT_EQ(merge_segment_hits({}, 5).size(), 0u);
}

}  // namespace
}  // namespace nyvalo::engine::persist
