// The segment writer: what each column of a written file holds, compression, and the file cases.
#include "storage/columnar/writer.h"

#include <arrow/api.h>
#include <gtest/gtest.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>

#include <fstream>
#include <iterator>
#include <string>

#include "base/json.h"
#include "storage/columnar/metadata_codec.h"
#include "storage/columnar/reader.h"
#include "storage/columnar/segment_test_util.h"

namespace nyvalo::storage::columnar {
namespace {

using core::ColumnType;
using testing::col;
using testing::doc;
using testing::read_plain;

// Reuses testing::SegmentDir, whose path() gives the files each test writes.
class SegmentWriter : public testing::SegmentDir {};

// A table column can come back in several chunks; concatenating them lets a row index count across
// the whole file. ValueOrDie aborts on failure.
std::shared_ptr<arrow::Array> column(const arrow::Table& table, const std::string& name) {
  auto chunked = table.GetColumnByName(name);
  return arrow::Concatenate(chunked->chunks()).ValueOrDie();
}

// The JSON object of a metadata_json value as a map.
MetadataMap json_map(std::string_view text) {
  MetadataMap out;
  // Expects valid JSON whose members are all strings, which is how metadata_json stores its
  // values.
  auto value = base::json::parse(text).value();
  for (const auto& [k, v] : *value.as_object()) out[k] = *v.as_string();
  return out;
}

// Without types every metadata entry goes into one JSON object, keys keep their case, and a quote
// and a newline survive the escaping. A document with no metadata gets null rather than an empty
// object.
TEST_F(SegmentWriter, LegacyLayoutHoldsWholeMetadataAndNullWhenEmpty) {
  std::vector<ColumnarDoc> docs = {doc(1, "one", {{"Color", "red"}, {"q", "a\"b\n"}}), doc(2, "two")};
  ASSERT_TRUE(writer::write_segment(path("s.parquet"), docs, false, {}));
  auto table = read_plain(path("s.parquet"));
  EXPECT_TRUE(table->schema()->Equals(*schema::doc_schema()));
  auto json = std::static_pointer_cast<arrow::StringArray>(column(*table, "metadata_json"));
  EXPECT_EQ(json_map(json->GetView(0)), (MetadataMap{{"Color", "red"}, {"q", "a\"b\n"}}));
  EXPECT_TRUE(json->IsNull(1));
  auto embedding = column(*table, "embedding");
  EXPECT_EQ(embedding->null_count(), 2);  // no document has an embedding
}

// The first document has a valid value for each typed column, the second an invalid one for each,
// and the third only price plus a vector text with no numbers. Keys match typed columns without
// regard to case ("Price").
TEST_F(SegmentWriter, TypedColumnsParseValuesAndKeepTheRestInJson) {
  ColumnTypes types = {col("price", ColumnType::Int), col("day", ColumnType::Date), col("ok", ColumnType::Bool),
                       col("at", ColumnType::Timestamp), col("score", ColumnType::Float),
                       col("v", ColumnType::Vector), col("tag", ColumnType::Uuid)};
  std::vector<ColumnarDoc> docs = {
      doc(10, "a", {{"Price", " 42 "}, {"day", "2024-01-15"}, {"color", "red"}, {"ok", "Yes"},
                    {"at", "1970-01-01T00:00:01.5Z"}, {"score", "1e3"}, {"v", "[0.5, 1]"}, {"tag", "u-1"}}),
      doc(11, "b", {{"price", "4.2"}, {"day", "2024-1-15"}, {"ok", "on"}, {"at", "1970-01-01T10"},
                    {"score", "x"}, {"v", "0.5, x, 2"}}),
      doc(12, "c", {{"price", "+7"}, {"v", "none"}}),
  };
  ASSERT_TRUE(writer::write_segment(path("t.parquet"), docs, false, types));
  auto table = read_plain(path("t.parquet"));
  EXPECT_TRUE(table->schema()->Equals(*typed_schema::table_doc_schema(types)));

  // Values are trimmed and parsed as in value_codec: " 42 " gives 42 and "+7" gives 7. "4.2"
  // becomes null instead of failing the write.
  auto price = std::static_pointer_cast<arrow::Int64Array>(column(*table, "price"));
  EXPECT_EQ(price->Value(0), 42);
  EXPECT_TRUE(price->IsNull(1));
  EXPECT_EQ(price->Value(2), 7);
  auto day = std::static_pointer_cast<arrow::Date32Array>(column(*table, "day"));
  EXPECT_EQ(day->Value(0), 19737);
  EXPECT_TRUE(day->IsNull(1));
  auto ok = std::static_pointer_cast<arrow::BooleanArray>(column(*table, "ok"));
  EXPECT_TRUE(ok->Value(0));
  EXPECT_TRUE(ok->IsNull(1));
  // The .5 second is stored as 1500 milliseconds. "1970-01-01T10" lacks minutes and becomes null.
  auto at = std::static_pointer_cast<arrow::TimestampArray>(column(*table, "at"));
  EXPECT_EQ(at->Value(0), 1500);
  EXPECT_TRUE(at->IsNull(1));
  auto score = std::static_pointer_cast<arrow::DoubleArray>(column(*table, "score"));
  EXPECT_EQ(score->Value(0), 1000.0);
  EXPECT_TRUE(score->IsNull(1));
  // Uuid values are stored as their text. The second document has no tag at all, which is also
  // null.
  auto tag = std::static_pointer_cast<arrow::StringArray>(column(*table, "tag"));
  EXPECT_EQ(tag->GetView(0), "u-1");
  EXPECT_TRUE(tag->IsNull(1));

  auto v = std::static_pointer_cast<arrow::ListArray>(column(*table, "v"));
  // The vector column has no nulls: "none" gives an empty list, and "0.5, x, 2" keeps its two
  // numbers.
  EXPECT_EQ(v->null_count(), 0);
  auto values = std::static_pointer_cast<arrow::FloatArray>(v->values());
  // Reads list r from the shared float child array, between offsets r and r + 1.
  auto row = [&](int64_t r) {
    return std::vector<float>(values->raw_values() + v->value_offset(r), values->raw_values() + v->value_offset(r + 1));
  };
  EXPECT_EQ(row(0), (std::vector<float>{0.5f, 1.0f}));
  EXPECT_EQ(row(1), (std::vector<float>{0.5f, 2.0f}));
  EXPECT_TRUE(row(2).empty());

  // Only the entries that feed no typed column reach metadata_json; unparsed typed values are gone.
  auto json = std::static_pointer_cast<arrow::StringArray>(column(*table, "metadata_json"));
  // Every entry of the second document is typed, so nothing is left for its JSON, which is null
  // like the third's.
  EXPECT_EQ(json_map(json->GetView(0)), (MetadataMap{{"color", "red"}}));
  EXPECT_TRUE(json->IsNull(1));
  EXPECT_TRUE(json->IsNull(2));
}

// Keys are matched to declared names without regard to case. Typed keys come out lower-cased, and
// the other keys keep theirs.
TEST(SegmentMetadataSplit, TypedKeysAreLowerCasedAndTheRestKeepTheirKeys) {
  auto split = metadata_codec::split_metadata_for_write({{"Price", "1"}, {"Color", "red"}},
                                                        ColumnTypes{col("PRICE", ColumnType::Int)});
  EXPECT_EQ(split.typed, (MetadataMap{{"price", "1"}}));
  EXPECT_EQ(split.rest, (MetadataMap{{"Color", "red"}}));
}

// Once any document has an embedding, the column is written without nulls, and both a missing
// embedding and an empty vector store an empty list. In the legacy test above no document had one,
// and both rows were null.
TEST_F(SegmentWriter, EmbeddingColumnHasNoNullsOnceAnyDocumentHasOne) {
  std::vector<ColumnarDoc> docs = {doc(1, "a", {}, std::vector<float>{1, 2}), doc(2, "b"),
                                   doc(3, "c", {}, std::vector<float>{})};
  ASSERT_TRUE(writer::write_segment(path("e.parquet"), docs, false, {}));
  auto embedding = std::static_pointer_cast<arrow::ListArray>(column(*read_plain(path("e.parquet")), "embedding"));
  EXPECT_EQ(embedding->null_count(), 0);
  EXPECT_EQ(embedding->value_length(0), 2);
  EXPECT_EQ(embedding->value_length(1), 0);
  EXPECT_EQ(embedding->value_length(2), 0);
}

// Two keys that differ only in case feed one typed column. Only one value is stored, which one is
// left open, and neither key reaches metadata_json.
TEST_F(SegmentWriter, DuplicateKeysOfOneTypedColumnStoreOneValue) {
  ColumnTypes types = {col("price", ColumnType::Int)};
  ASSERT_TRUE(writer::write_segment(path("d.parquet"), std::vector<ColumnarDoc>{doc(1, "a", {{"Price", "1"}, {"price", "2"}})}, false, types));
  auto table = read_plain(path("d.parquet"));
  auto price = std::static_pointer_cast<arrow::Int64Array>(column(*table, "price"));
  EXPECT_TRUE(price->Value(0) == 1 || price->Value(0) == 2);
  EXPECT_TRUE(column(*table, "metadata_json")->IsNull(0));
}

// Three settings: none, present but disabled, and enabled at level 7. Only the last gives ZSTD.
// Each pass also checks that write_segment_with_compression refuses an existing file, unlike
// write_segment.
TEST_F(SegmentWriter, CompressionAppliesZstdToEveryColumnChunk) {
  std::vector<ColumnarDoc> docs = {doc(1, "some text", {{"k", "v"}}, std::vector<float>{1})};
  const std::optional<core::CompressionConfig> settings[] = {std::nullopt, core::CompressionConfig{false, 4096},
                                                             core::CompressionConfig{true, 7}};
  for (const auto& compression : settings) {
    const bool zstd = compression && compression->enabled;
    const auto file = path("c.parquet");
    std::filesystem::remove(file);  // a table's flush never replaces a file
    ASSERT_TRUE(
        writer::write_segment_with_compression(file, docs, compression, ColumnTypes{col("k2", ColumnType::Int)}));
    const auto again = writer::write_segment_with_compression(file, docs, compression, {});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "segment file " + file.string() + " already exists");
    auto reader = parquet::ParquetFileReader::OpenFile(file.string());
    auto group = reader->metadata()->RowGroup(0);
    // Every column chunk of the row group is checked, the typed column k2 included.
    for (int c = 0; c < group->num_columns(); ++c) {
      EXPECT_EQ(group->ColumnChunk(c)->compression(),
                zstd ? parquet::Compression::ZSTD : parquet::Compression::UNCOMPRESSED);
    }
  }
}

// Text and vector values are nearly all distinct: their column chunks carry no dictionary page,
// while a repeated typed value keeps its dictionary; the values read back unchanged.
TEST_F(SegmentWriter, TextAndVectorColumnsAreWrittenWithoutDictionary) {
  // All 40 rows are identical, so a missing dictionary page on text and embedding cannot come from
  // distinct values. "kind", with the same repetition, keeps its dictionary.
  std::vector<ColumnarDoc> docs;
  for (uint64_t id = 1; id <= 40; ++id) {
    docs.push_back(doc(id, "same words", {{"kind", "a"}}, std::vector<float>{1.5f, 2.5f}));
  }
  ASSERT_TRUE(writer::write_segment(path("p.parquet"), docs, false, ColumnTypes{col("kind", ColumnType::Text)}));
  auto reader = parquet::ParquetFileReader::OpenFile(path("p.parquet").string());
  auto group = reader->metadata()->RowGroup(0);
  const struct {
    std::string path;
    bool dictionary;
  } cases[] = {{"text", false}, {"embedding.list.item", false}, {"kind", true}};
  for (const auto& c : cases) {
    bool found = false;
    for (int i = 0; i < group->num_columns(); ++i) {
      auto chunk = group->ColumnChunk(i);
      if (chunk->path_in_schema()->ToDotString() != c.path) continue;
      found = true;
      EXPECT_EQ(chunk->has_dictionary_page(), c.dictionary) << c.path;
    }
    // found makes a path that matches no chunk fail instead of passing silently.
    EXPECT_TRUE(found) << c.path;
  }
  auto table = read_plain(path("p.parquet"));
  auto text = std::static_pointer_cast<arrow::StringArray>(column(*table, "text"));
  auto embedding = std::static_pointer_cast<arrow::ListArray>(column(*table, "embedding"));
  auto values = std::static_pointer_cast<arrow::FloatArray>(embedding->values());
  // Row 39 is the last of 40. Each row has two floats, so value 79 is the second float of that
  // last row.
  EXPECT_EQ(text->GetView(39), "same words");
  EXPECT_EQ(values->Value(79), 2.5f);
}

// A new file of several row groups is written group by group; its bytes are those of the same
// rows written at once (as a replacing write does), for row counts around the group size.
TEST_F(SegmentWriter, GroupByGroupWriteGivesTheSameBytes) {
  // A group size of four makes these small documents span several groups. The setting is
  // process-wide and is set back to 0 after the loop.
  writer::set_segment_row_group_rows(4);
  auto bytes = [](const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Row counts below, at and just above the group size, at twice it, and between multiples.
  for (const uint64_t rows : {3, 4, 5, 8, 11}) {
    std::vector<ColumnarDoc> docs;
    for (uint64_t id = 0; id < rows; ++id) {
      // The text repeats every three rows, and n holds the id for the typed Int column.
      docs.push_back(doc(id, "text " + std::to_string(id % 3), {{"n", std::to_string(id)}, {"k", "v"}},
                         std::vector<float>{0.5f * id}));
    }
    const ColumnTypes types = {col("n", ColumnType::Int)};
    const auto at_once = path("once" + std::to_string(rows) + ".parquet");
    const auto grouped = path("grouped" + std::to_string(rows) + ".parquet");
    ASSERT_TRUE(writer::write_segment(at_once, docs, true, types));
    ASSERT_TRUE(writer::write_segment_with_compression(grouped, docs, core::CompressionConfig{true, 4096}, types));
    // Byte equality means the two paths must agree on everything, compression settings and row
    // group splits included.
    EXPECT_EQ(bytes(grouped), bytes(at_once)) << rows;
    // Groups are rows / 4 rounded up, so 11 rows give (11 + 3) / 4 = 3.
    EXPECT_EQ(parquet::ParquetFileReader::OpenFile(grouped.string())->metadata()->num_row_groups(),
              static_cast<int>((rows + 3) / 4));
  }
  writer::set_segment_row_group_rows(0);
}

// write_segment creates the missing folders a/b/c and replaces an existing file. The second write
// leaves an empty segment that still has the legacy schema.
TEST_F(SegmentWriter, CreatesDirectoriesReplacesFilesAndWritesEmptySegments) {
  const auto nested = path("a/b/c/seg_00001.parquet");
  ASSERT_TRUE(writer::write_segment(nested, std::vector<ColumnarDoc>{doc(1, "x"), doc(2, "y")}, false, {}));
  EXPECT_EQ(reader::parquet_row_count(nested), 2u);
  ASSERT_TRUE(writer::write_segment(nested, {}, false, {}));
  EXPECT_EQ(reader::parquet_row_count(nested), 0u);
  EXPECT_TRUE(read_plain(nested)->schema()->Equals(*schema::doc_schema()));

  // A plain file named "blocker" stands where a folder must be created, so the write fails and
  // returns an error with a message.
  std::ofstream(path("blocker")) << "file";
  auto blocked = writer::write_segment(path("blocker/seg.parquet"), std::vector<ColumnarDoc>{doc(1, "x")}, false, {});
  ASSERT_FALSE(blocked);
  EXPECT_FALSE(blocked.error().message.empty());
}

// Invalid UTF-8 is handled per value. The document text keeps its valid part, with each of the two
// bad bytes replaced by one three-byte sequence. The typed label becomes null, and metadata
// entries with an invalid key or value are dropped while "good" stays. The table still passes full
// validation.
TEST_F(SegmentWriter, InvalidUtf8FailsOnlyThatValue) {
  ColumnTypes types = {col("label", ColumnType::Text)};
  const std::string bad = "ab\xFF\xC3";
  std::vector<ColumnarDoc> docs = {doc(1, "text " + bad, {{"label", bad}, {"good", "yes"}, {"worse", bad}, {bad, "k"}})};
  ASSERT_TRUE(writer::write_segment(path("u.parquet"), docs, false, types));
  auto table = read_plain(path("u.parquet"));
  ASSERT_TRUE(table->ValidateFull().ok());
  auto text = std::static_pointer_cast<arrow::StringArray>(column(*table, "text"));
  EXPECT_EQ(text->GetView(0), "text ab\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_TRUE(column(*table, "label")->IsNull(0));
  auto json = std::static_pointer_cast<arrow::StringArray>(column(*table, "metadata_json"));
  EXPECT_EQ(json_map(json->GetView(0)), (MetadataMap{{"good", "yes"}}));
}

// Rows beyond what one batch's 32-bit offsets hold go to further batches of the same file; a
// small limit stands in for 2^31 here.
TEST(SegmentBatches, SplitWhereOffsetsWouldOverflow) {
  // Each row carries 30 text bytes and eight floats. With an offset limit of 100, three rows fit
  // in a batch and a fourth would pass the limit, so ten rows split 3 + 3 + 3 + 1.
  ColumnTypes types = {col("v", ColumnType::Vector)};
  std::vector<ColumnarDoc> docs;
  for (uint64_t i = 0; i < 10; ++i) docs.push_back(doc(i, std::string(30, 'x'), {}, std::vector<float>(8, 1.0f)));
  auto schema = typed_schema::table_doc_schema(types);
  auto batches = metadata_codec::docs_to_batches(schema, types, docs, /*offset_limit=*/100, /*max_rows=*/1000);
  ASSERT_TRUE(batches) << batches.error().message;
  ASSERT_EQ(batches->size(), 4u);  // 30 bytes of text per row: three rows per batch
  int64_t rows = 0;
  for (const auto& batch : *batches) {
    ASSERT_TRUE(batch->ValidateFull().ok());
    rows += batch->num_rows();
  }
  EXPECT_EQ(rows, 10);
  // The last batch begins with id 9, so rows keep their order across batches.
  auto ids = std::static_pointer_cast<arrow::UInt64Array>((*batches)[3]->column(0));
  EXPECT_EQ(ids->Value(0), 9u);

  // One row whose 101 text bytes exceed the limit of 100 cannot be split further, so the call
  // fails.
  auto too_big = metadata_codec::docs_to_batches(schema, types, std::vector<ColumnarDoc>{doc(1, std::string(101, 'x'))}, 100, 1000);
  EXPECT_FALSE(too_big);

  // docs_to_batch puts all ten rows in a single batch.
  auto one = metadata_codec::docs_to_batch(schema, types, docs);
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)->num_rows(), 10);
  // A schema of other column types is refused, not indexed past its end.
  EXPECT_FALSE(metadata_codec::docs_to_batch(schema::doc_schema(), types, docs));
  EXPECT_FALSE(metadata_codec::docs_to_batch(typed_schema::table_doc_schema(ColumnTypes{col("v", ColumnType::Int)}),
                                             types, docs));
}

}  // namespace
}  // namespace nyvalo::storage::columnar
