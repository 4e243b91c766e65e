// Compaction execution: whole requests on table folders (reports, manifests, files and the
// deleted-id file) and the streaming merge's handling of order, deletions, casts and rounds.
#include "storage/compaction.h"

#include <arrow/api.h>
#include <arrow/json/from_string.h>
#include <gtest/gtest.h>
#include <parquet/arrow/writer.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>

#include <numeric>

#include "base/text_format.h"
#include "storage/columnar/reader.h"
#include "storage/columnar/segment_test_util.h"
#include "storage/columnar/typed_schema.h"
#include "storage/columnar/writer.h"
#include "storage/compaction_merge.h"
#include "storage/storage_test_util.h"
#include "storage/tombstones.h"

namespace nyvalo::storage::compaction {
namespace {

using columnar::ColumnarDoc;
using columnar::ColumnTypes;
using testing::slurp;
using testing::spit;

// Builds an Arrow array from JSON text and aborts on a parse error. Used for hand-made tables and
// batches that do not come from the segment writer.
std::shared_ptr<arrow::Array> arr(const std::shared_ptr<arrow::DataType>& type, const std::string& json) {
  return arrow::json::ArrayFromJSONString(type, json).ValueOrDie();
}

// Zero-padded five-digit number, e.g. seg(5) gives "seg_00005.parquet". The tests expect merged
// outputs to take the numbers after the highest existing one.
std::string seg(uint32_t n) { return base::format_text("seg_{:05}.parquet", n); }

// Both ends are inclusive, so range_ids(0, 9) yields ten ids and range_ids(1000, 1000) yields one.
// It needs lo <= hi.
std::vector<uint64_t> range_ids(uint64_t lo, uint64_t hi) {
  std::vector<uint64_t> ids(hi - lo + 1);
  std::iota(ids.begin(), ids.end(), lo);
  return ids;
}

// manifest_ is the fixture's own copy, which add_segment appends to and saves after each segment.
// A test that lets compaction change the file must reload or reset it before adding more, or the
// next save would bring back the old segment list.
class Compaction : public testing::TableDir {
 protected:
  std::filesystem::path segments() const { return TableManifestFile::segments_dir(root_, table_); }
  std::filesystem::path manifest_path() const { return TableManifestFile::path_for_table(root_, table_); }

  // Writes a segment holding the ids in the given order (text "t<id>", metadata k=<id>) and
  // records it in the manifest with its id range.
  void add_segment(const std::string& name, const std::vector<uint64_t>& ids, uint8_t tier = 0,
                   const ColumnTypes& types = {}, std::vector<ColumnarDoc> docs = {}) {
    // Without docs, one doc per id is synthesised. With explicit docs, ids only feed min_id and
    // max_id, so they must match the docs' ids.
    if (docs.empty()) {
      for (uint64_t id : ids) {
        docs.push_back(ColumnarDoc{id, base::format_text("t{}", id), {{"k", std::to_string(id)}}, std::nullopt});
      }
    }
    ASSERT_TRUE(columnar::writer::write_segment(segments() / name, docs, false, types));
    SegmentMeta meta;
    meta.file = name;
    // An empty id list leaves min_id and max_id at their defaults. This is how a member without
    // rows is recorded.
    if (!ids.empty()) {
      meta.min_id = *std::min_element(ids.begin(), ids.end());
      meta.max_id = *std::max_element(ids.begin(), ids.end());
    }
    meta.tier = tier;
    // created_at takes the current segment count (0, 1, 2, ...), so each added segment is later
    // than the one before.
    meta.generation = manifest_.next_generation();
    meta.created_at = manifest_.segment_meta.size();
    meta.row_count = docs.size();
    manifest_.push_segment_meta(meta);
    ASSERT_TRUE(manifest_.save(manifest_path()));
  }

  // The loaded result is dereferenced unchecked, so call this only after a manifest has been
  // saved.
  TableManifestFile load() const { return *TableManifestFile::load(manifest_path()); }

  // Ids come back in file order, so comparisons check order as well as content.
  std::vector<uint64_t> ids_of(const std::string& name) const {
    auto docs = columnar::reader::read_segment(segments() / name);
    EXPECT_TRUE(docs) << docs.error().message;
    std::vector<uint64_t> ids;
    for (const auto& d : *docs) ids.push_back(d.id);
    return ids;
  }

  Result<CompactReport> compact(CompactMode mode, CompactPolicy policy = {}) const {
    return compact_table_segments(root_, table_, policy, mode);
  }

  TableManifestFile manifest_;
};

// A table with no manifest returns an empty report and creates no folder for it. A single segment
// leaves nothing to merge, so the report shows no merge and one segment before and after.
TEST_F(Compaction, NoManifestOrNothingToDoLeavesTheFolderAlone) {
  auto none = compact_table_segments(root_, "absent", CompactPolicy{}, CompactMode::Full);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, CompactReport{});
  EXPECT_FALSE(std::filesystem::exists(root_ / "absent"));

  add_segment(seg(1), range_ids(0, 9));
  const std::string text = slurp(manifest_path());
  auto one = compact(CompactMode::Full);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->merges, 0u);
  EXPECT_EQ(one->segments_before, 1u);
  EXPECT_EQ(one->segments_after, 1u);
  add_segment(seg(2), range_ids(10, 19));
  // The added line end marks whether compaction saved. A save would rewrite the manifest without
  // it, so its survival checked below shows that Auto mode with two tier-0 segments neither merged
  // nor saved.
  spit(manifest_path(), slurp(manifest_path()) + "\n");  // a save would drop this line end
  auto untriggered = compact(CompactMode::Auto);
  ASSERT_TRUE(untriggered);
  EXPECT_EQ(untriggered->merges, 0u);
  EXPECT_EQ(untriggered->segments_after, 2u);
  EXPECT_EQ(slurp(manifest_path()).back(), '\n');
}

TEST_F(Compaction, FourSegmentsBecomeOne) {
  for (uint32_t i = 0; i < 4; ++i) add_segment(seg(i + 1), range_ids(i * 100, i * 100 + 99));
  // Read before compacting: the merged segment is expected to take the generation the manifest
  // would hand out next.
  const uint32_t generation = manifest_.next_generation();
  auto report = compact(CompactMode::Forced);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->removed, (std::vector<std::string>{seg(1), seg(2), seg(3), seg(4)}));
  EXPECT_EQ(report->added, (std::vector<std::string>{seg(5)}));
  EXPECT_EQ(report->added_tiers, (std::vector<std::pair<std::string, uint8_t>>{{seg(5), 1}}));
  EXPECT_EQ(report->merges, 1u);
  EXPECT_EQ(report->segments_before, 4u);
  EXPECT_EQ(report->segments_after, 1u);
  const TableManifestFile m = load();
  ASSERT_EQ(m.segment_meta.size(), 1u);
  const SegmentMeta& meta = m.segment_meta[0];
  EXPECT_EQ(meta.file, seg(5));
  EXPECT_EQ(meta.min_id, 0u);
  EXPECT_EQ(meta.max_id, 399u);
  EXPECT_EQ(meta.row_count, 400u);
  EXPECT_EQ(meta.deleted_count, 0u);
  EXPECT_EQ(meta.tier, 1);
  EXPECT_EQ(meta.generation, generation);
  // byte_size must equal the real size of the written file.
  EXPECT_EQ(meta.byte_size, std::filesystem::file_size(segments() / seg(5)));
  EXPECT_EQ(ids_of(seg(5)), range_ids(0, 399));
  for (uint32_t i = 1; i <= 4; ++i) EXPECT_FALSE(std::filesystem::exists(segments() / seg(i)));
  auto docs = columnar::reader::read_segment(segments() / seg(5));
  // Row 7 round-trips its text, metadata and absent embedding unchanged.
  EXPECT_EQ((*docs)[7], (ColumnarDoc{7, "t7", {{"k", "7"}}, std::nullopt}));
}

// Vector values are written plain in the merged file (a dictionary of distinct floats only adds
// bytes), and so is the text, as in every segment file; every vector reads back as written.
TEST_F(Compaction, MergedVectorColumnHasNoDictionary) {
  // The three components vary with id, so vector values are mostly distinct. The text cycles
  // through only "t0", "t1" and "t2", which a dictionary would suit, yet it must still be written
  // plain.
  auto vector_of = [](uint64_t id) { return std::vector<float>{0.5f + id, -1.0f * id, 3.25f}; };
  for (uint32_t i = 0; i < 4; ++i) {
    std::vector<ColumnarDoc> docs;
    for (uint64_t id = i * 50; id < i * 50 + 50; ++id) {
      docs.push_back(ColumnarDoc{id, base::format_text("t{}", id % 3), {}, vector_of(id)});
    }
    add_segment(seg(i + 1), range_ids(i * 50, i * 50 + 49), 0, {}, docs);
  }
  auto report = compact(CompactMode::Forced);
  ASSERT_TRUE(report) << report.error().message;
  auto reader = parquet::ParquetFileReader::OpenFile((segments() / seg(5)).string());
  auto group = reader->metadata()->RowGroup(0);
  for (int c = 0; c < group->num_columns(); ++c) {
    const std::string path = group->ColumnChunk(c)->path_in_schema()->ToDotString();
    // This is a prefix match, so every column chunk whose path begins with "embedding" is checked,
    // including nested child paths.
    if (path.starts_with("embedding")) {
      EXPECT_FALSE(group->ColumnChunk(c)->has_dictionary_page()) << path;
    }
    if (path == "text") {
      EXPECT_FALSE(group->ColumnChunk(c)->has_dictionary_page()) << path;
    }
  }
  auto docs = columnar::reader::read_segment(segments() / seg(5));
  ASSERT_TRUE(docs) << docs.error().message;
  ASSERT_EQ(docs->size(), 200u);
  for (const ColumnarDoc& doc : *docs) EXPECT_EQ(doc.embedding, vector_of(doc.id)) << doc.id;
}

// The merged segment's pages carry CRCs like a flushed one's: a flipped bit that would turn "t399"
// into "t398" is refused on read, naming the file.
TEST_F(Compaction, AFlippedBitInTheMergedSegmentIsRefused) {
  for (uint32_t i = 0; i < 4; ++i) add_segment(seg(i + 1), range_ids(i * 100, i * 100 + 99));
  auto report = compact(CompactMode::Forced);
  ASSERT_TRUE(report) << report.error().message;
  ASSERT_EQ(report->added, (std::vector<std::string>{seg(5)}));
  const std::filesystem::path merged = segments() / seg(5);
  std::string bytes = slurp(merged);
  // Takes the first occurrence of the bytes "t399". The '9' sits at offset 3; it is 0x39, and XOR
  // 1 gives 0x38, which is '8'.
  const size_t at = bytes.find("t399");
  ASSERT_NE(at, std::string::npos);
  bytes[at + 3] ^= 1;
  spit(merged, bytes);
  auto docs = columnar::reader::read_segment(merged);
  ASSERT_FALSE(docs);
  // The error must name the damaged file's path.
  EXPECT_NE(docs.error().message.find(merged.string()), std::string::npos) << docs.error().message;
}

// Segment 1 holds 0-9 and 20-29 and segment 2 holds 10-19, so the id ranges overlap and the merge
// must interleave. Batch sizes 0, 1, 3 and one larger than all 30 rows must give the same
// ascending output.
TEST_F(Compaction, InterleavedMembersAndEveryBatchSizeGiveTheSameOutput) {
  std::vector<uint64_t> a = range_ids(0, 9), b = range_ids(10, 19);
  for (uint64_t id : range_ids(20, 29)) a.push_back(id);
  for (uint64_t batch : {uint64_t{0}, uint64_t{1}, uint64_t{3}, uint64_t{65536}}) {
    // Resets the local manifest and the folder so each round starts from the same two segments and
    // its output is again seg(3).
    manifest_ = TableManifestFile{};
    std::filesystem::remove_all(table_dir());
    add_segment(seg(1), a);
    add_segment(seg(2), b);
    CompactPolicy policy;
    policy.batch_size = batch;
    auto report = compact(CompactMode::Full, policy);
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(ids_of(seg(3)), range_ids(0, 29)) << batch;
    // Full mode records tier 3 on the merged segment here, unlike tier 1 under Forced above.
    EXPECT_EQ(load().segment_meta[0].tier, 3);
  }
}

TEST_F(Compaction, DeletedRowsAreDroppedAndForgotten) {
  for (uint32_t i = 0; i < 4; ++i) add_segment(seg(i + 1), range_ids(i * 100, i * 100 + 99));
  // Id 1000 is in no segment. Only 5 and 150 are dropped, so 400 rows become 398 and 1000 stays in
  // the deleted-id file.
  const uint64_t deleted[] = {5, 150, 1000};
  ASSERT_TRUE(tombstones::write(tombstones::path_for_table(root_, table_), deleted));
  auto report = compact(CompactMode::Forced);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(load().segment_meta[0].row_count, 398u);
  EXPECT_EQ(report->forgotten_ids, (std::vector<uint64_t>{5, 150}));
  EXPECT_EQ(tombstones::read(tombstones::path_for_table(root_, table_))->value(), (std::vector<uint64_t>{1000}));
  auto ids = ids_of(seg(5));
  EXPECT_EQ(ids.size(), 398u);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 5), 0);

  // With only forgotten ids left the file goes.
  manifest_ = load();
  // Dropping 1000 here empties the deleted-id list, and the file is then removed rather than left
  // empty.
  add_segment(seg(6), range_ids(1000, 1000));
  add_segment(seg(7), range_ids(1001, 1002));
  auto again = compact(CompactMode::Full);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->forgotten_ids, (std::vector<uint64_t>{1000}));
  EXPECT_FALSE(std::filesystem::exists(tombstones::path_for_table(root_, table_)));
}

// Id 15 lies inside the candidate's range 0-39 but is held by seg(2), which stays out of the
// candidate. 15 must therefore remain deleted, not be forgotten.
TEST_F(Compaction, OnlyTheIdsAMergeDroppedAreForgotten) {
  // A large segment outside the candidate holds ids inside the candidate's id range.
  std::vector<uint64_t> a = range_ids(0, 9);
  for (uint64_t id : range_ids(20, 29)) a.push_back(id);
  add_segment(seg(1), a);
  add_segment(seg(2), range_ids(10, 19), /*tier=*/3);
  add_segment(seg(3), range_ids(30, 39));
  const uint64_t deleted[] = {5, 15, 35};
  ASSERT_TRUE(tombstones::write(tombstones::path_for_table(root_, table_), deleted));
  CompactPolicy policy;
  // With threshold 2, the tier-3 segment stays out of the merge, as the removed list shows.
  policy.tier_threshold = 2;
  auto report = compact(CompactMode::Forced, policy);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->removed, (std::vector<std::string>{seg(1), seg(3)}));
  EXPECT_EQ(report->forgotten_ids, (std::vector<uint64_t>{5, 35}));
  EXPECT_EQ(tombstones::read(tombstones::path_for_table(root_, table_))->value(), (std::vector<uint64_t>{15}));
}

// Merged by a file the manifest does not vouch for, deleted rows would be kept and live ones
// dropped for good: a damaged file, and a well-formed one that is not the engine's last write,
// stop every merge and are kept.
TEST_F(Compaction, ADeletedIdFileTheManifestDoesNotVouchForStopsEveryMerge) {
  add_segment(seg(1), range_ids(0, 4));
  add_segment(seg(2), range_ids(5, 9));
  const std::filesystem::path path = tombstones::path_for_table(root_, table_);
  const uint64_t recorded[] = {3, 4};
  // The manifest records the checksum that write returns for {3, 4}. Only a file with that
  // checksum is accepted below.
  manifest_.deleted_ids_checksum = tombstones::write(path, recorded).value();
  ASSERT_TRUE(manifest_.save(manifest_path()));
  const uint64_t other[] = {7};
  // The comma operator discards write's result and reads back the bytes the engine writes for {7}.
  // That file is well formed, but its checksum is not the recorded one.
  const std::string written_elsewhere = (tombstones::write(path, other), slurp(path));
  // Three contents the manifest does not vouch for. Each must fail before any write: the manifest
  // keeps both segments, no seg(3) appears, and the file's bytes stay as they were.
  for (const std::string& file : {std::string("[3,"), std::string("[7]"), written_elsewhere}) {
    spit(path, file);
    auto report = compact(CompactMode::Full);
    ASSERT_FALSE(report) << file;
    // rfind with position 0 can only match at the start, so this checks that the message begins
    // with the path and the phrase.
    EXPECT_EQ(report.error().message.rfind(path.string() + ": damaged deleted-id file (", 0), 0u)
        << report.error().message;
    EXPECT_TRUE(report.error().message.ends_with("); removing it reads the table with no deletions"));
    EXPECT_EQ(load().segments, (std::vector<std::string>{seg(1), seg(2)}));
    EXPECT_FALSE(std::filesystem::exists(segments() / seg(3)));
    EXPECT_EQ(slurp(path), file);
  }
  // The file as the engine wrote it merges.
  ASSERT_TRUE(tombstones::write(path, recorded));
  auto report = compact(CompactMode::Full);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->forgotten_ids, (std::vector<uint64_t>{3, 4}));
  EXPECT_EQ(ids_of(seg(3)).size(), 8u);
}

// Every row of the two members is deleted and the third member has none. The merge still counts,
// removes all three, writes no output, leaves the segments folder empty, and removes the
// deleted-id file once all its ids are forgotten.
TEST_F(Compaction, AMergeOfOnlyDeletedRowsAddsNoSegment) {
  add_segment(seg(1), range_ids(0, 1));
  add_segment(seg(2), range_ids(2, 3));
  add_segment(seg(3), {});  // a member without rows
  const uint64_t deleted[] = {0, 1, 2, 3};
  ASSERT_TRUE(tombstones::write(tombstones::path_for_table(root_, table_), deleted));
  auto report = compact(CompactMode::Full);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->merges, 1u);
  EXPECT_EQ(report->removed.size(), 3u);
  EXPECT_TRUE(report->added.empty());
  EXPECT_EQ(report->segments_after, 0u);
  EXPECT_TRUE(load().segments.empty());
  EXPECT_TRUE(std::filesystem::is_empty(segments()));
  EXPECT_FALSE(std::filesystem::exists(tombstones::path_for_table(root_, table_)));
}

TEST_F(Compaction, TwoCandidatesTakeConsecutiveNames) {
  // Eight tier-0 segments under Forced form two candidates. Their outputs take consecutive
  // numbers, seg(9) and seg(10), the second holding ids 40-79 from segments 5-8.
  for (uint32_t i = 0; i < 8; ++i) add_segment(seg(i + 1), range_ids(i * 10, i * 10 + 9));
  auto report = compact(CompactMode::Forced);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->added, (std::vector<std::string>{seg(9), seg(10)}));
  EXPECT_EQ(ids_of(seg(10)), range_ids(40, 79));
}

TEST_F(Compaction, AOneNameCandidateIsSkippedButTheManifestIsSaved) {
  add_segment(seg(1), range_ids(0, 1));
  add_segment(seg(2), range_ids(2, 3));
  // Same line-end marker as above; this time its absence after compaction shows the manifest was
  // saved.
  spit(manifest_path(), slurp(manifest_path()) + "\n");
  CompactPolicy policy;
  // Threshold 1 yields a candidate of a single name, which is skipped, so no merge happens.
  policy.tier_threshold = 1;
  auto report = compact(CompactMode::Forced, policy);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->merges, 0u);
  EXPECT_EQ(report->segments_after, 2u);
  EXPECT_NE(slurp(manifest_path()).back(), '\n');
}

TEST_F(Compaction, ALaterFailingCandidateKeepsTheCompletedMerges) {
  for (uint32_t i = 0; i < 8; ++i) add_segment(seg(i + 1), range_ids(i * 10, i * 10 + 9));
  // Removing a member of the second candidate (segments 5-8) makes that merge fail after the first
  // one has finished.
  std::filesystem::remove(segments() / seg(6));
  auto report = compact(CompactMode::Forced);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message, "missing segment file seg_00006.parquet");
  const TableManifestFile m = load();
  // The first merge's output seg(9) is appended after the untouched members. Its removed members
  // stay gone, and the failed candidate leaves no seg(10).
  EXPECT_EQ(m.segments, (std::vector<std::string>{seg(5), seg(6), seg(7), seg(8), seg(9)}));
  for (uint32_t i = 1; i <= 4; ++i) EXPECT_FALSE(std::filesystem::exists(segments() / seg(i)));
  EXPECT_EQ(ids_of(seg(9)), range_ids(0, 39));
  EXPECT_FALSE(std::filesystem::exists(segments() / seg(10)));
}

TEST_F(Compaction, NamesMustBePlainAndNumbersMustNotRunOut) {
  add_segment(seg(1), range_ids(0, 1));
  add_segment(seg(2), range_ids(2, 3));
  TableManifestFile m = load();
  // A name with a path component is refused before anything is read or written.
  m.segment_meta[1].file = "../escape.parquet";
  ASSERT_TRUE(m.save(manifest_path()));
  auto bad = compact(CompactMode::Full);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid segment name ../escape.parquet");

  // 4294967295 is the largest uint32_t, so no next segment number exists. The error must not wrap
  // around to seg_00000, and the other segment must stay in place.
  m.segment_meta[1].file = "seg_4294967295.parquet";
  std::filesystem::rename(segments() / seg(2), segments() / "seg_4294967295.parquet");
  ASSERT_TRUE(m.save(manifest_path()));
  auto exhausted = compact(CompactMode::Full);
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().message.find("seg_00000"), std::string::npos) << exhausted.error().message;
  EXPECT_TRUE(std::filesystem::exists(segments() / seg(1)));
}

TEST_F(Compaction, TypedColumnsAcrossLayoutsAndCasts) {
  using core::ColumnType;
  auto col = [](const char* name, ColumnType type) {
    return columnar::ColumnTypeEntry{name, core::ColumnTypeSpec{type, std::nullopt}};
  };
  // Written before "price" was declared (legacy layout), and while it was text.
  add_segment(seg(1), {1}, 0, {}, {ColumnarDoc{1, "a", {{"price", "5"}}, std::nullopt}});
  add_segment(seg(2), {2, 3}, 0, {col("price", ColumnType::Text)},
              {ColumnarDoc{2, "b", {{"price", "42"}}, std::nullopt},
               ColumnarDoc{3, "c", {{"price", "abc"}}, std::vector<float>{0.5f}}});
  TableManifestFile m = load();
  m.set_column_types({col("price", ColumnType::Int)});
  // The compression set here must show up as ZSTD on the merged file's first column chunk, checked
  // at the end.
  m.compression = core::CompressionConfig{true, 0};
  ASSERT_TRUE(m.save(manifest_path()));
  auto report = compact(CompactMode::Full);
  ASSERT_TRUE(report) << report.error().message;
  const ColumnTypes types = {col("price", ColumnType::Int)};
  auto plain = columnar::testing::read_plain(segments() / seg(3));
  // The merged file follows the typed schema of the manifest's current column types, not either
  // member's layout.
  ASSERT_TRUE(plain->schema()->Equals(*columnar::typed_schema::table_doc_schema(types)));
  // Concatenates the chunks so array indexes are row numbers across the whole table.
  auto price = std::static_pointer_cast<arrow::Int64Array>(arrow::Concatenate(plain->GetColumnByName("price")->chunks()).ValueOrDie());
  EXPECT_TRUE(price->IsNull(0));  // legacy member: the value stays in metadata_json
  EXPECT_EQ(price->Value(1), 42);
  EXPECT_TRUE(price->IsNull(2));  // "abc" is no int
  auto docs = columnar::reader::read_segment(segments() / seg(3));
  ASSERT_TRUE(docs) << docs.error().message;
  // Typed casting leaves the metadata strings as they were, including the legacy member's "5".
  EXPECT_EQ((*docs)[0].metadata.at("price"), "5");
  EXPECT_EQ((*docs)[1].metadata.at("price"), "42");
  EXPECT_EQ((*docs)[2].embedding, (std::vector<float>{0.5f}));
  auto reader = parquet::ParquetFileReader::OpenFile((segments() / seg(3)).string());
  EXPECT_EQ(reader->metadata()->RowGroup(0)->ColumnChunk(0)->compression(), parquet::Compression::ZSTD);
}

// ---- the merge itself ----------------------------------------------------------------------------

class Merge : public testing::TableDir {
 protected:
  // Each text is "<member>:<position>", so the output order shows which source row landed where.
  std::filesystem::path write(const std::string& name, const std::vector<uint64_t>& ids) {
    std::vector<ColumnarDoc> docs;
    for (size_t i = 0; i < ids.size(); ++i) {
      docs.push_back(ColumnarDoc{ids[i], base::format_text("{}:{}", name, i), {}, std::nullopt});
    }
    const auto path = table_dir() / name;
    EXPECT_TRUE(columnar::writer::write_segment(path, docs, false, {}));
    return path;
  }
  std::vector<std::string> texts(const std::filesystem::path& path) {
    std::vector<std::string> out;
    auto docs = columnar::reader::read_segment(path);
    EXPECT_TRUE(docs) << docs.error().message;
    for (const auto& d : *docs) out.push_back(d.text);
    return out;
  }
  // Defaults to batches of 2 rows and a fan-in of 16. The output always goes to out(), so each
  // call overwrites the last.
  Result<MergeResult> merge(const std::vector<std::filesystem::path>& paths, std::vector<uint64_t> deleted = {},
                            uint64_t batch = 2, size_t fan_in = 16) {
    const IdSet set(deleted);
    return merge_segments_streaming(paths, out(), columnar::schema::doc_schema(), set, batch, std::nullopt,
                                    MergeLimits{fan_in, {}});
  }
  std::filesystem::path out() const { return table_dir() / "out.parquet"; }
};

// Id 3 appears twice in a and once in b. All three are kept, a's before b's, giving a:0(1),
// a:1(3), a:2(3), b:0(3), b:1(4), a:3(5).
TEST_F(Merge, EqualIdsAreBothKeptInMemberOrder) {
  auto a = write("a", {1, 3, 3, 5});
  auto b = write("b", {3, 4});
  auto result = merge({a, b});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(texts(out()), (std::vector<std::string>{"a:0", "a:1", "a:2", "b:0", "b:1", "a:3"}));
  EXPECT_EQ(result->rows, 6u);
  EXPECT_EQ(result->min_id, 1u);
  EXPECT_EQ(result->max_id, 5u);
}

TEST_F(Merge, IdsThatDoNotAscendAreWrittenMemberAfterMember) {
  // a's ids run 1, 9, 4, so it is not ascending. The output then takes a whole and then b, with 9
  // deleted, leaving a max of 4.
  auto a = write("a", {1, 9, 4});
  auto b = write("b", {2, 3});
  auto result = merge({a, b}, {9});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(texts(out()), (std::vector<std::string>{"a:0", "a:2", "b:0", "b:1"}));
  EXPECT_EQ(result->dropped_ids, (std::vector<uint64_t>{9}));
  EXPECT_EQ(result->min_id, 1u);
  EXPECT_EQ(result->max_id, 4u);
  // Out of order across batches of one member too.
  auto c = write("c", {5, 6, 1, 2});
  ASSERT_TRUE(merge({c, b}, {}, 2));
  EXPECT_EQ(texts(out()), (std::vector<std::string>{"c:0", "c:1", "c:2", "c:3", "b:0", "b:1"}));
}

TEST_F(Merge, LargestIdsAndErrors) {
  auto a = write("a", {UINT64_MAX - 1, UINT64_MAX});
  auto b = write("b", {0, UINT64_MAX});
  auto result = merge({a, b});
  ASSERT_TRUE(result) << result.error().message;
  // Ids at the top of uint64 sort without overflow: 0 first, then UINT64_MAX - 1, then the two
  // UINT64_MAX rows in member order.
  EXPECT_EQ(texts(out()), (std::vector<std::string>{"b:0", "a:0", "a:1", "b:1"}));
  EXPECT_EQ(result->max_id, UINT64_MAX);

  // An empty source list is refused with its own message.
  EXPECT_EQ(merge({}).error().message, "merge_segments_streaming: no source segments");
  // A file without a UInt64 id column.
  auto table = arrow::Table::Make(
      arrow::schema({arrow::field("id", arrow::int64()), arrow::field("text", arrow::utf8())}),
      {arr(arrow::int64(), "[1]"), arr(arrow::utf8(), R"(["x"])")});
  columnar::testing::write_plain(table_dir() / "signed.parquet", *table);
  // An int64 id column counts as missing, since the merge needs UInt64 ids.
  auto signed_ids = merge({a, table_dir() / "signed.parquet"});
  ASSERT_FALSE(signed_ids);
  EXPECT_EQ(signed_ids.error().message, "merge: source batch missing column 'id'");
}

TEST_F(Merge, ManyOverlappingMembersMergeInRounds) {
  // 10 members whose ids interleave completely: member i holds i, i + 10, i + 20, ...
  std::vector<std::filesystem::path> paths;
  // Member i holds i, i+10, ..., i+60, so every member overlaps every other across the whole range
  // 0-69.
  for (uint64_t i = 0; i < 10; ++i) {
    std::vector<uint64_t> ids;
    for (uint64_t k = 0; k < 7; ++k) ids.push_back(i + 10 * k);
    paths.push_back(write(base::format_text("m{}", i), ids));
  }
  // A fan-in of 3 over 10 members forces several rounds, with batches of 3. The deletions 13 and
  // 55 must still be dropped exactly once.
  auto result = merge(paths, {13, 55}, 3, 3);
  ASSERT_TRUE(result) << result.error().message;
  std::vector<uint64_t> ids;
  auto docs = columnar::reader::read_segment(out());
  for (const auto& d : *docs) ids.push_back(d.id);
  std::vector<uint64_t> expected = range_ids(0, 69);
  std::erase_if(expected, [](uint64_t id) { return id == 13 || id == 55; });
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(result->dropped_ids, (std::vector<uint64_t>{13, 55}));
  // Only the inputs and the output remain.
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(table_dir())) files += entry.is_regular_file();
  // Ten inputs plus out.parquet make 11 files, so every intermediate file from earlier rounds has
  // been removed.
  EXPECT_EQ(files, 11u);
}

TEST(IdSetTest, MembershipIncludingTheLargestIdAndDuplicates) {
  const uint64_t ids[] = {UINT64_MAX, 0, 7, 7, 1ull << 40};
  // Five values with 7 repeated give a size of 4. Both extremes, 0 and UINT64_MAX, are members.
  const IdSet set(ids);
  EXPECT_EQ(set.size(), 4u);
  for (uint64_t id : ids) EXPECT_TRUE(set.contains(id));
  for (uint64_t id : {uint64_t{1}, uint64_t{8}, UINT64_MAX - 1}) EXPECT_FALSE(set.contains(id));
  // A default set contains nothing, not even the largest id.
  EXPECT_FALSE(IdSet().contains(UINT64_MAX));
  std::vector<uint64_t> many = range_ids(1000, 50999);
  // A contiguous range of 50000 ids checks both edges and the values just outside them.
  const IdSet big(many);
  EXPECT_TRUE(big.contains(1000) && big.contains(50999));
  EXPECT_FALSE(big.contains(999) || big.contains(51000));
}

TEST_F(Merge, BatchHelpers) {
  auto batch = arrow::RecordBatch::Make(
      arrow::schema({arrow::field("id", arrow::uint64()), arrow::field("text", arrow::utf8())}), 3,
      {arr(arrow::uint64(), "[7, 2, 9]"), arr(arrow::utf8(), R"(["a","b","c"])")});
  // Min and max are computed over unsorted ids: [7, 2, 9] gives 2 and 9.
  EXPECT_EQ(batch_min_id(*batch), 2u);
  EXPECT_EQ(batch_max_id(*batch), 9u);
  const uint64_t none_hit[] = {100};
  // When no row is deleted, because no id matches or the set is empty, the result holds no batch.
  EXPECT_FALSE(*filter_batch_by_deleted(batch, IdSet(none_hit)));
  EXPECT_FALSE(*filter_batch_by_deleted(batch, IdSet()));
  const uint64_t two[] = {2, 100};
  std::vector<uint64_t> dropped;
  // With {2, 100}, only id 2 is in the batch. It is dropped and recorded, leaving 2 of 3 rows.
  auto filtered = filter_batch_by_deleted(batch, IdSet(two), &dropped);
  ASSERT_TRUE(filtered && *filtered);
  EXPECT_EQ((**filtered)->num_rows(), 2);
  EXPECT_EQ(dropped, (std::vector<uint64_t>{2}));

  auto no_id = arrow::RecordBatch::Make(arrow::schema({arrow::field("id", arrow::int64())}), 1,
                                        {arr(arrow::int64(), "[1]")});
  // An int64 id column yields no min id.
  EXPECT_FALSE(batch_min_id(*no_id));
  auto missing_text = cast_batch_to_canonical(no_id, columnar::schema::doc_schema());
  ASSERT_FALSE(missing_text);
  // The id column is checked before text: an int64 id is reported as missing 'id', and only a
  // UInt64 id gets as far as the missing 'text' error.
  EXPECT_EQ(missing_text.error().message, "merge: source batch missing column 'id'");
  auto only_id = arrow::RecordBatch::Make(arrow::schema({arrow::field("id", arrow::uint64())}), 1,
                                          {arr(arrow::uint64(), "[1]")});
  EXPECT_EQ(cast_batch_to_canonical(only_id, columnar::schema::doc_schema()).error().message,
            "merge: source batch missing column 'text'");
}

}  // namespace
}  // namespace nyvalo::storage::compaction
