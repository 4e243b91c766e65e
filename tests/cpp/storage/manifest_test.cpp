// The table manifest: golden bytes of a saved file, the reading rules and errors, the version rule,
// legacy migration and the in-memory edits.
#include "storage/manifest.h"

#include <gtest/gtest.h>

#include "storage/storage_test_util.h"

namespace nyvalo::storage {
namespace {

using testing::slurp;
using testing::spit;

class Manifest : public testing::TableDir {
 protected:
  // Every test reads and writes one manifest.json in the fixture's table directory.
  std::filesystem::path path() const { return table_dir() / "manifest.json"; }
};

// Builds metadata with only name, inclusive id range and generation set; every other field keeps
// its default.
SegmentMeta meta(std::string file, uint64_t lo, uint64_t hi, uint32_t generation = 0) {
  SegmentMeta m;
  m.file = std::move(file);
  m.min_id = lo;
  m.max_id = hi;
  m.generation = generation;
  return m;
}

TEST_F(Manifest, MinimalFileLoadsWithDefaultsAndSavesAllNineKeysAndItsChecksum) {
  spit(path(), R"({"schema_version":1,"segments":[]})");
  auto m = TableManifestFile::load(path());
  ASSERT_TRUE(m) << m.error().message;
  // The two keys given are enough; every other field takes the default that a default-built
  // manifest has.
  EXPECT_EQ(*m, TableManifestFile{});
  // Saving writes the other keys with their defaults, in this fixed order, and a checksum as the
  // last key.
  ASSERT_TRUE(m->save(path()));
  EXPECT_EQ(slurp(path()),
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"segments\": [],\n"
            "  \"segment_workers\": null,\n"
            "  \"compression\": null,\n"
            "  \"index_mode\": \"merged\",\n"
            "  \"segment_id_ranges\": [],\n"
            "  \"query_mode\": \"segment_fanout\",\n"
            "  \"segment_meta\": [],\n"
            "  \"column_types\": [],\n"
            "  \"checksum\": \"473374b593556a59\"\n"
            "}");
  // No ".tmp" file is left beside the manifest once save returns.
  EXPECT_FALSE(std::filesystem::exists(table_dir() / "manifest.json.tmp"));
}

TEST_F(Manifest, GoldenBytesOfAFullManifestAndRoundTrip) {
  TableManifestFile m;
  // Set to 7, yet the file says 4: with segment metadata and column types present the saved
  // version is 4, as the version test below shows.
  m.schema_version = 7;
  m.segment_workers = 3;
  m.compression = core::CompressionConfig{true, 4096};
  m.index_mode = manifest::IndexMode::segment_only;
  m.query_mode = QueryMode::routed;
  SegmentMeta s = meta("seg_00001.parquet", 0, 99, 1);
  s.tier = 1;
  s.created_at = 1700000000;
  s.byte_size = 1234;
  s.row_count = 100;
  s.deleted_count = 2;
  // Pushing metadata also lists the segment and records its id range, which is why segments and
  // segment_id_ranges appear in the text.
  m.push_segment_meta(s);
  // Column types are written as name/type pairs, a vector type with its dimension as "vector:768".
  m.set_column_types({{"price", core::ColumnTypeSpec{core::ColumnType::Int, std::nullopt}},
                      {"v", core::ColumnTypeSpec{core::ColumnType::Vector, 768}}});
  ASSERT_TRUE(m.save(path()));
  EXPECT_EQ(slurp(path()),
            "{\n"
            "  \"schema_version\": 4,\n"
            "  \"segments\": [\n"
            "    \"seg_00001.parquet\"\n"
            "  ],\n"
            "  \"segment_workers\": 3,\n"
            "  \"compression\": {\n"
            "    \"enabled\": true,\n"
            "    \"block_size\": 4096\n"
            "  },\n"
            "  \"index_mode\": \"segment_only\",\n"
            "  \"segment_id_ranges\": [\n"
            "    {\n"
            "      \"file\": \"seg_00001.parquet\",\n"
            "      \"min_id\": 0,\n"
            "      \"max_id\": 99\n"
            "    }\n"
            "  ],\n"
            "  \"query_mode\": \"routed\",\n"
            "  \"segment_meta\": [\n"
            "    {\n"
            "      \"file\": \"seg_00001.parquet\",\n"
            "      \"min_id\": 0,\n"
            "      \"max_id\": 99,\n"
            "      \"tier\": 1,\n"
            "      \"generation\": 1,\n"
            "      \"created_at\": 1700000000,\n"
            "      \"byte_size\": 1234,\n"
            "      \"row_count\": 100,\n"
            "      \"deleted_count\": 2\n"
            "    }\n"
            "  ],\n"
            "  \"column_types\": [\n"
            "    [\n"
            "      \"price\",\n"
            "      \"int\"\n"
            "    ],\n"
            "    [\n"
            "      \"v\",\n"
            "      \"vector:768\"\n"
            "    ]\n"
            "  ],\n"
            "  \"checksum\": \"1372d15b8dcaf62d\"\n"
            "}");
  EXPECT_EQ(m.schema_version, 7u);  // the caller's record is unchanged
  auto back = TableManifestFile::load(path());
  ASSERT_TRUE(back) << back.error().message;
  // Lowered to the version the file holds so the loaded record compares equal.
  m.schema_version = 4;
  EXPECT_EQ(*back, m);
}

TEST_F(Manifest, ReadingErrorsAndTolerances) {
  struct Case {
    const char* text;
    // Otherwise the message the load error must start with, after the path and ": ".
    const char* error_start;  // empty: loads
  };
  const Case cases[] = {
      {R"({"schema_version":1,"segment_meta":[]})", "missing field `segments`"},
      {R"({"segments":[]})", "missing field `schema_version`"},
      {R"({"segment_meta":[]})", "missing field `schema_version`"},
      {R"({"schema_version":1,"segments":[],"index_mode":"Merged"})",
       "unknown variant `Merged`, expected `merged` or `segment_only`"},
      {R"({"schema_version":1,"segments":[],"query_mode":"x"})",
       "unknown variant `x`, expected `segment_fanout` or `routed`"},
      {R"({"schema_version":1,"segments":[],"segment_meta":null})", "invalid type: null"},
      {R"({"schema_version":1,"segments":[],"segments":[]})", "duplicate field `segments`"},
      {R"({"schema_version":1,"segments":[],"segment_meta":[{"file":"a","min_id":1}]})",
       "missing field `max_id`"},
      {R"({"schema_version":1,"segments":[],"segment_meta":[["a",1]]})",
       "invalid length 2, expected struct SegmentMeta with 11 elements"},
      {R"({"schema_version":1,"segments":[]} x)", "trailing characters"},
      {R"({"schema_version":1,"segments":[],"segment_workers":null,"other":{"x":[1]}})", ""},
      {R"([1,[],null,null])", ""},
      {R"j({"schema_version":1,"segments":[],"column_types":[["a","VECTOR(3)"]]})j", ""},
  };
  for (const Case& c : cases) {
    spit(path(), c.text);
    auto m = TableManifestFile::load(path());
    if (std::string(c.error_start).empty()) {
      EXPECT_TRUE(m) << c.text << ": " << m.error().message;
    } else {
      ASSERT_FALSE(m) << c.text;
      // rfind at position 0 is a starts-with test: the message must begin with the path, ": " and
      // the expected text.
      EXPECT_EQ(m.error().message.rfind(path().string() + ": " + c.error_start, 0), 0u) << c.text << ": " << m.error().message;
      // Parse errors also carry their position in the text.
      EXPECT_NE(m.error().message.find(" at line 1 column "), std::string::npos) << m.error().message;
    }
  }
  spit(path(), R"j({"schema_version":1,"segments":[],"column_types":[["a","VECTOR(3)"]]})j");
  // The upper-case "VECTOR(3)" form is accepted and reads as a vector of dimension 3.
  EXPECT_EQ(TableManifestFile::load(path())->column_types[0].second,
            (core::ColumnTypeSpec{core::ColumnType::Vector, 3}));
  spit(path(), "{\"schema_version\":1,\"segments\":[\"\xff\"]}");
  // A byte that is not valid UTF-8 is refused with the path but no position.
  EXPECT_EQ(TableManifestFile::load(path()).error().message, path().string() + ": stream did not contain valid UTF-8");
  // A missing file is an error, not an empty manifest.
  EXPECT_FALSE(TableManifestFile::load(table_dir() / "none.json"));
}

TEST_F(Manifest, ErrorsNameTheRecordAndTheValueTreeMatchesTheText) {
  struct Case {
    const char* text;
    const char* error_start;
  };
  const Case cases[] = {
      {R"([1])", "invalid length 1, expected struct TableManifestFile with 12 elements"},
      {R"("m")", "invalid type: string \"m\", expected struct TableManifestFile"},
      {R"({"schema_version":1,"segments":[],"segment_id_ranges":[["a",1]]})",
       "invalid length 2, expected struct SegmentIdRange with 3 elements"},
      {R"({"schema_version":1,"segments":[],"segment_id_ranges":[true]})",
       "invalid type: boolean `true`, expected struct SegmentIdRange"},
      {R"({"schema_version":1,"segments":[],"segment_meta":[5]})",
       "invalid type: integer `5`, expected struct SegmentMeta"},
      {R"({"schema_version":1,"segments":[],"compression":[true]})",
       "invalid length 1, expected struct CompressionConfig with 2 elements"},
      {R"({"schema_version":1,"segments":[],"compression":"x"})",
       "invalid type: string \"x\", expected struct CompressionConfig"},
      {R"({"schema_version":1,"segments":[],"column_types":[["a"]]})",
       "invalid length 1, expected a tuple of size 2"},
      {R"({"schema_version":1,"segments":[],"index_mode":null})", "invalid type: null, expected enum IndexMode"},
      {R"({"schema_version":1,"segments":null})", "invalid type: null, expected a sequence"},
  };
  for (const Case& c : cases) {
    spit(path(), c.text);
    auto m = TableManifestFile::load(path());
    ASSERT_FALSE(m) << c.text;
    // Only the start of the message is checked here, not the position suffix.
    EXPECT_EQ(m.error().message.rfind(path().string() + ": " + c.error_start, 0), 0u) << c.text << ": " << m.error().message;
  }

  TableManifestFile m;
  m.segment_workers = 2;
  m.compression = core::CompressionConfig{false, 0};
  m.push_segment_meta(meta("a", 1, 2, 3));
  m.set_column_types({{"v", core::ColumnTypeSpec{core::ColumnType::Vector, 4}}});
  ASSERT_TRUE(m.save(path()));
  auto saved = TableManifestFile::load(path());
  ASSERT_TRUE(saved) << saved.error().message;
  // The record keeps no checksum once it is checked: the tree is the text's without that line.
  const std::string text = slurp(path());
  // The text is cut at the comma before the checksum key and closed again, e.g.
  // "...\"column_types\": [...]" followed by "\n}".
  const std::string unsealed = text.substr(0, text.rfind(",\n  \"checksum\"")) + "\n}";
  EXPECT_EQ(base::json::to_json_value(*saved), base::json::parse(unsealed).value());
}

// A saved manifest carries a checksum of its text: any one byte changed either fails to parse, is
// refused naming the file, or (a change inside the checksum's own key, or of its last line's
// layout) reads the same record. A file without the checksum (an earlier build's, or one edited by
// hand that dropped it) reads unchecked.
TEST_F(Manifest, AnyChangedByteOfASavedManifestIsRefusedOrReadsTheSameRecord) {
  TableManifestFile m;
  m.index_mode = manifest::IndexMode::segment_only;
  m.query_mode = QueryMode::routed;
  SegmentMeta s = meta("seg_00001.parquet", 0, 99, 1);
  s.footer_checksum = 12345;
  s.derived_layout = 1;
  m.push_segment_meta(s);
  ASSERT_TRUE(m.save(path()));
  const std::string text = slurp(path());
  const TableManifestFile original = TableManifestFile::load(path()).value();
  size_t refused = 0;
  for (size_t at = 0; at < text.size(); ++at) {
    // Each byte is tried with its lowest bit and with bit 0x20 flipped, so 2 × size variants are
    // loaded.
    for (const uint8_t bit : {0x01, 0x20}) {
      std::string changed = text;
      changed[at] = static_cast<char>(changed[at] ^ bit);
      spit(path(), changed);
      auto read = TableManifestFile::load(path());
      // An altered file that still loads must give the original record; refusals other than the
      // checksum one, such as parse errors, are tolerated and not counted.
      if (read) {
        EXPECT_EQ(*read, original) << "byte " << at << " ^ " << int{bit};
      } else if (read.error().message == path().string() + ": checksum does not match its contents") {
        ++refused;
      }
    }
  }
  // More than half the byte count must be refused for the checksum, i.e. over a quarter of all
  // variants.
  EXPECT_GT(refused, text.size() / 2);

  const std::string unsealed = text.substr(0, text.rfind(",\n  \"checksum\"")) + "\n}";
  spit(path(), unsealed);
  EXPECT_EQ(TableManifestFile::load(path()).value(), original);
  std::string edited = unsealed;
  // 8 is the length of "\"routed\"" with its quotes; without a checksum this edit is read as
  // written.
  edited.replace(edited.find("\"routed\""), 8, "\"segment_fanout\"");
  spit(path(), edited);
  EXPECT_EQ(TableManifestFile::load(path())->query_mode, QueryMode::segment_fanout);
  // Appended white space leaves the checksum valid.
  spit(path(), text + "\n");  // white space after the closing brace changes nothing
  EXPECT_EQ(TableManifestFile::load(path()).value(), original);
}

TEST_F(Manifest, SavedVersionFollowsMetadataAndColumnTypes) {
  const core::ColumnTypeSpec int_type{core::ColumnType::Int, std::nullopt};
  struct Case {
    uint32_t version;
    bool meta;
    bool types;
    uint32_t saved;
  };
  // In these cases metadata alone saves version 2, metadata with column types 4, column types
  // alone at least 4 (3 becomes 4, 7 stays 7), and neither keeps the version as given.
  const Case cases[] = {{7, true, false, 2}, {7, true, true, 4}, {7, false, true, 7},
                        {3, false, true, 4}, {9, false, false, 9}, {1, false, false, 1}};
  for (const Case& c : cases) {
    TableManifestFile m;
    m.schema_version = c.version;
    if (c.meta) m.push_segment_meta(meta("a", 1, 2));
    if (c.types) m.set_column_types({{"x", int_type}});
    ASSERT_TRUE(m.save(path()));
    EXPECT_EQ(TableManifestFile::load(path())->schema_version, c.saved) << c.version << c.meta << c.types;
  }
  // Without metadata the lists are written as they are; with it, names lacking an entry go.
  TableManifestFile plain;
  plain.segments = {"b", "a"};
  plain.segment_id_ranges = {{"zz", 5, 6}};
  // Without metadata a range for "zz", a name not in segments, is still written.
  EXPECT_NE(manifest_text(plain).find("\"zz\""), std::string::npos);
  TableManifestFile mixed;
  mixed.push_segment_meta(meta("a", 1, 2));
  mixed.segments.push_back("orphan");
  // With metadata, a listed name that has no metadata entry is not written at all.
  EXPECT_EQ(manifest_text(mixed).find("orphan"), std::string::npos);
}

// The largest id ever given: absent in older files (and left out of the text while absent), kept
// through a save and load, and above the segments' ids once those rows are gone.
TEST_F(Manifest, TheLargestAssignedIdOutlivesTheSegmentsThatHeldIt) {
  spit(path(), R"({"schema_version":1,"segments":[]})");
  TableManifestFile m = TableManifestFile::load(path()).value();
  EXPECT_EQ(m.max_assigned_id, std::nullopt);
  EXPECT_EQ(m.largest_known_id(), std::nullopt);
  EXPECT_EQ(manifest_text(m).find("max_assigned_id"), std::string::npos);
  m.push_segment_meta(meta("a", 1, 9, 3));
  // Before any id is noted, the largest known id comes from the segments' max_id.
  EXPECT_EQ(m.largest_known_id(), std::optional<uint64_t>(9));
  m.note_assigned_id(40);
  // Noting a smaller id after a larger one keeps the larger: 40 stays.
  m.note_assigned_id(12);
  m.remove_segment("a");
  ASSERT_TRUE(m.save(path()));
  const TableManifestFile loaded = TableManifestFile::load(path()).value();
  EXPECT_EQ(loaded.max_assigned_id, std::optional<uint64_t>(40));
  // The segment holding id 9 is gone, yet 40 survives the save and load.
  EXPECT_EQ(loaded.largest_known_id(), std::optional<uint64_t>(40));
}

TEST_F(Manifest, LegacyManifestMigratesInMemoryUntilSaved) {
  // Segment a exists on disk with 10 bytes; segment b has no file.
  spit(table_dir() / "segments" / "a", std::string(10, 'x'));
  spit(path(), R"({"schema_version":1,"segments":["a","b"],"segment_id_ranges":[{"file":"a","min_id":3,"max_id":9}]})");
  auto m = TableManifestFile::load(path());
  ASSERT_TRUE(m) << m.error().message;
  // Loading a file without segment_meta builds one entry per listed segment, in list order.
  ASSERT_EQ(m->segment_meta.size(), 2u);
  SegmentMeta a = meta("a", 3, 9);
  a.created_at = m->segment_meta[0].created_at;
  // a takes its range 3..9 from segment_id_ranges and its byte size from the file on disk.
  a.byte_size = 10;
  // b has no range and no file, so it gets 0..0 and zero bytes.
  SegmentMeta b = meta("b", 0, 0);
  b.created_at = a.created_at;
  EXPECT_EQ(m->segment_meta[0], a);
  EXPECT_EQ(m->segment_meta[1], b);
  // Both entries share one creation time set during the load, later than 1600000000.
  EXPECT_GT(a.created_at, 1600000000u);
  // Once metadata exists, a further migrate_to_segment_meta call returns false.
  EXPECT_FALSE(m->migrate_to_segment_meta(table_dir()));
  // Not written by the load.
  EXPECT_EQ(slurp(path()).find("segment_meta"), std::string::npos);
}

TEST_F(Manifest, EditingOperations) {
  TableManifestFile m;
  m.push_segment("a");
  // Pushing a listed name again changes nothing.
  m.push_segment("a");
  EXPECT_EQ(m.segments, (std::vector<std::string>{"a"}));
  // push_segment adds metadata with range 0..0 but records no id range.
  EXPECT_EQ(m.segment_meta, (std::vector<SegmentMeta>{meta("a", 0, 0)}));
  EXPECT_TRUE(m.segment_id_ranges.empty());

  m.push_segment_meta(meta("b", 4, 9, 5));
  SegmentMeta a2 = meta("a", 0, 3, 2);
  a2.row_count = 4;
  // Pushing metadata for a listed name replaces its entry in place, keeps its list position and
  // appends its id range after b's.
  m.push_segment_meta(a2);
  EXPECT_EQ(m.segments, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(m.segment_meta[0], a2);
  EXPECT_EQ(m.segment_id_ranges, (std::vector<SegmentIdRange>{{"b", 4, 9}, {"a", 0, 3}}));
  // One more than the largest generation present: 5 and 2 give 6; an empty manifest gives 1.
  EXPECT_EQ(m.next_generation(), 6u);
  EXPECT_EQ(TableManifestFile{}.next_generation(), 1u);

  const uint64_t ids[] = {5, 1};
  EXPECT_EQ(m.segments_for_ids(ids), (std::vector<std::string_view>{"b", "a"}));
  const uint64_t outside[] = {100};
  // Ids that fall in no range, or no ids at all, give every segment in list order.
  EXPECT_EQ(m.segments_for_ids(outside), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(m.segments_for_ids({}), (std::vector<std::string_view>{"a", "b"}));

  m.record_segment_id_range("b", 10, 20);
  m.record_segment_id_range("c", 1, 1);
  // Recording a range for a listed segment also updates its metadata.
  EXPECT_EQ(m.segment_meta[1].min_id, 10u);
  // For an unlisted name only an id range is added: no listing and no metadata.
  EXPECT_EQ(m.segment_meta.size(), 2u);
  EXPECT_EQ(m.segment_id_ranges.back(), (SegmentIdRange{"c", 1, 1}));

  m.remove_segment("b");
  m.remove_segment("zz");
  EXPECT_EQ(m.segments, (std::vector<std::string>{"a"}));
  EXPECT_EQ(m.segment_meta.size(), 1u);
  // Removal drops the name, its metadata and its range; removing an unknown name does nothing.
  EXPECT_EQ(m.segment_id_ranges.size(), 2u);  // a and c

  // Tier boundaries sit at 4 MiB (4194304 bytes), 16 MiB and 64 MiB, each boundary value falling
  // in the higher tier.
  EXPECT_EQ(SegmentMeta::tier_for_bytes(4194303), 0);
  EXPECT_EQ(SegmentMeta::tier_for_bytes(4194304), 1);
  EXPECT_EQ(SegmentMeta::tier_for_bytes(16777215), 1);
  EXPECT_EQ(SegmentMeta::tier_for_bytes(16777216), 2);
  EXPECT_EQ(SegmentMeta::tier_for_bytes(67108863), 2);
  EXPECT_EQ(SegmentMeta::tier_for_bytes(67108864), 3);
}

}  // namespace
}  // namespace nyvalo::storage
