// The segment reader: documents back from both layouts, typed values printed back, reads by
// wanted ids, row counts and id bounds.
#include "storage/columnar/reader.h"

#include <arrow/api.h>
#include <gtest/gtest.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>

#include "base/text_format.h"
#include "storage/columnar/metadata_codec.h"
#include "storage/columnar/scan.h"
#include "storage/columnar/segment_texts.h"
#include "storage/columnar/segment_stream.h"
#include "storage/columnar/segment_test_util.h"
#include "storage/columnar/writer.h"

namespace nyvalo::storage::columnar {
namespace {

using core::ColumnType;
using testing::col;
using testing::doc;

// Each test writes its segments under the fixture's scratch folder through path().
class SegmentReader : public testing::SegmentDir {};

// Keeps the ids in the order the read returned them, so a comparison checks order as well as
// membership.
std::vector<uint64_t> ids_of(const std::vector<ColumnarDoc>& docs) {
  std::vector<uint64_t> ids;
  for (const auto& d : docs) ids.push_back(d.id);
  return ids;
}

TEST_F(SegmentReader, LegacyRoundTripKeepsKeysAndEmbeddings) {
  // Three embedding cases share one file: a vector, none at all, and a present but empty vector.
  // The empty one must read back equal.
  std::vector<ColumnarDoc> docs = {doc(5, "hello", {{"Color", "red"}}, std::vector<float>{0.5f, -1.0f}),
                                   doc(6, "", {}, std::nullopt), doc(7, "x", {}, std::vector<float>{})};
  ASSERT_TRUE(writer::write_segment(path("l.parquet"), docs, true, {}));
  auto back = reader::read_segment(path("l.parquet"));
  ASSERT_TRUE(back) << back.error().message;
  // One document in, one out, in the same order as written.
  ASSERT_EQ(back->size(), 3u);
  EXPECT_EQ((*back)[0], docs[0]);
  // Once any document has an embedding, one without reads back with a present, empty one.
  EXPECT_EQ((*back)[1].embedding, std::vector<float>{});
  EXPECT_EQ((*back)[2], docs[2]);

  // A file in which no document carries an embedding keeps it absent, unlike document 6 above.
  ASSERT_TRUE(writer::write_segment(path("n.parquet"), std::vector<ColumnarDoc>{doc(1, "a")}, false, {}));
  EXPECT_FALSE(reader::read_segment(path("n.parquet"))->at(0).embedding.has_value());
}

TEST_F(SegmentReader, ManyBatchesComeBackInFileOrder) {
  std::vector<ColumnarDoc> docs;
  // Ids count down from 4999 while texts count up, so equality over all 5000 rows shows the read
  // keeps file order and does not sort by id. n cycles from 0 to 6 in a declared Int column.
  for (uint64_t i = 0; i < 5000; ++i) {
    docs.push_back(doc(4999 - i, std::to_string(i), {{"n", std::to_string(i % 7)}}, std::vector<float>{float(i)}));
  }
  ASSERT_TRUE(writer::write_segment(path("many.parquet"), docs, true, ColumnTypes{col("n", ColumnType::Int)}));
  auto back = reader::read_segment(path("many.parquet"));
  ASSERT_TRUE(back) << back.error().message;
  // The whole vector must match: ids, texts, the n values and every one-element embedding.
  EXPECT_EQ(*back, docs);
}

TEST_F(SegmentReader, DeclaredColumnsNamedLikeStandardOnesStayReadable) {
  // The declared names "ID" and "text" clash with the standard columns. The metadata keys "id" and
  // "text" fill the declared ones, and "id" matches "ID" whatever the case.
  ColumnTypes types = {col("ID", ColumnType::Int), col("text", ColumnType::Text), col("k", ColumnType::Int)};
  std::vector<ColumnarDoc> docs = {doc(7, "body", {{"id", "3"}, {"text", "meta"}, {"k", "1"}})};
  ASSERT_TRUE(writer::write_segment(path("dup.parquet"), docs, false, types));
  auto back = reader::read_segment(path("dup.parquet"));
  ASSERT_TRUE(back) << back.error().message;
  ASSERT_EQ(back->size(), 1u);
  // The document's own id and text come from the standard columns, not from the declared ones.
  EXPECT_EQ((*back)[0].id, 7u);
  EXPECT_EQ((*back)[0].text, "body");
  // The declared columns hold their own values, not the document's id and text.
  const MetadataMap expected = {{"id", "3"}, {"text", "meta"}, {"k", "1"}};
  EXPECT_EQ((*back)[0].metadata, expected);
  // Bounds come from the real id column, 7 to 7, not from the declared column holding 3.
  EXPECT_EQ(reader::read_segment_id_bounds(path("dup.parquet")), (reader::IdBounds{7, 7}));
  // With no bounds, wanted id 7 takes the general path and still finds its one row.
  EXPECT_EQ(reader::read_segment_matching_ids(path("dup.parquet"), {7}, std::nullopt)->size(), 1u);
  // The scan must give the same id and the same map whether it is given the declared types or
  // none.
  for (const ColumnTypes& declared : {types, ColumnTypes{}}) {
    std::vector<uint64_t> scanned;
    MetadataMap metadata;
    ASSERT_TRUE(reader::scan_segment_id_metadata(path("dup.parquet"), declared, [&](uint64_t id, const MetadataMap& m) {
      scanned.push_back(id);
      metadata = m;
    }));
    EXPECT_EQ(scanned, std::vector<uint64_t>{7});
    EXPECT_EQ(metadata, expected);
  }
}

// Declared columns named metadata_json or embedding come before the standard fields of those
// names; the segment stays readable and both the typed values and the standard fields come back.
TEST_F(SegmentReader, DeclaredColumnsNamedMetadataJsonOrEmbeddingStayReadable) {
  // "Embedding" is declared in capitals yet takes the metadata key "embedding". "Color" is
  // expected back as "color", because the typed layout folds keys to lower case.
  ColumnTypes types = {col("metadata_json", ColumnType::Int), col("Embedding", ColumnType::Text)};
  std::vector<ColumnarDoc> docs = {
      doc(7, "body", {{"metadata_json", "5"}, {"embedding", "e"}, {"Color", "red"}}, std::vector<float>{1, 2})};
  ASSERT_TRUE(writer::write_segment(path("dup.parquet"), docs, false, types));
  const MetadataMap expected = {{"metadata_json", "5"}, {"embedding", "e"}, {"color", "red"}};
  auto back = reader::read_segment(path("dup.parquet"));
  ASSERT_TRUE(back) << back.error().message;
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].metadata, expected);
  // The standard embedding field survives beside a declared column of the same name.
  EXPECT_EQ((*back)[0].embedding, (std::vector<float>{1, 2}));
  for (const ColumnTypes& declared : {types, ColumnTypes{}}) {
    MetadataMap scanned;
    ASSERT_TRUE(reader::scan_segment_id_metadata(path("dup.parquet"), declared,
                                                 [&](uint64_t, const MetadataMap& m) { scanned = m; }));
    EXPECT_EQ(scanned, expected);
  }
}

TEST_F(SegmentReader, TypedValuesComeBackInTheirFixedForms) {
  // price is declared but given no value, and gone gets text that does not parse as Int. Neither
  // one leaves a key.
  ColumnTypes types = {col("day", ColumnType::Date),  col("ok", ColumnType::Bool),
                       col("n", ColumnType::Int),     col("f", ColumnType::Float),
                       col("v", ColumnType::Vector),  col("at", ColumnType::Timestamp),
                       col("price", ColumnType::Int), col("gone", ColumnType::Int)};
  std::vector<ColumnarDoc> docs = {doc(1, "a",
                                       {{"day", "2024-01-15"}, {"ok", "Y"}, {"n", "+7"}, {"f", "1e3"},
                                        {"v", "0.5, 2"}, {"at", "1970-01-02"}, {"Color", "red"},
                                        {"gone", "not a number"}}),
                                   doc(2, "b", {{"ok", "0"}, {"n", "-7"}, {"f", "0.1"}})};
  // Typed layout: the declared columns hold parsed values, and "Color" goes into metadata_json.
  ASSERT_TRUE(writer::write_segment(path("t.parquet"), docs, false, types));
  auto back = reader::read_segment(path("t.parquet"));
  ASSERT_TRUE(back) << back.error().message;
  // Each value comes back in one printed form: "Y" as true, "+7" as 7, "1e3" as 1000, "0.5, 2" as
  // [0.5,2.0], and a bare date in a Timestamp column with a zero time of day.
  EXPECT_EQ((*back)[0].metadata, (MetadataMap{{"day", "2024-01-15"},
                                               {"ok", "true"},
                                               {"n", "7"},
                                               {"f", "1000"},
                                               {"v", "[0.5,2.0]"},
                                               {"at", "1970-01-02T00:00:00"},
                                               {"color", "red"}}));
  // A typed value that was null, or a vector stored empty (as an absent one is), has no key at all.
  EXPECT_EQ((*back)[1].metadata, (MetadataMap{{"ok", "false"}, {"n", "-7"}, {"f", "0.1"}}));
}

TEST_F(SegmentReader, TypedColumnWinsOverJsonEntryOfTheSameName) {
  // A file whose metadata_json also carries a key of a typed column (written by another tool).
  arrow::UInt64Builder ids;
  arrow::StringBuilder texts, json;
  arrow::Int64Builder prices;
  ASSERT_TRUE(ids.Append(1).ok());
  ASSERT_TRUE(texts.Append("a").ok());
  ASSERT_TRUE(prices.Append(42).ok());
  // The JSON also holds PRICE in capitals, and Other.
  ASSERT_TRUE(json.Append(R"({"PRICE":"1","Other":"x"})").ok());
  auto schema = typed_schema::table_doc_schema(ColumnTypes{col("price", ColumnType::Int)});
  // With one declared column the typed schema runs id, text, price, metadata_json, embedding, so
  // the null embedding array takes its type from field 4.
  auto embedding = arrow::MakeArrayOfNull(schema->field(4)->type(), 1).ValueOrDie();
  auto batch = arrow::RecordBatch::Make(schema, 1,
                                        {ids.Finish().ValueOrDie(), texts.Finish().ValueOrDie(),
                                         prices.Finish().ValueOrDie(), json.Finish().ValueOrDie(), embedding});
  // The row read takes price 42 from the typed column over the JSON's "1", and folds Other to
  // other.
  auto map = metadata_codec::row_metadata_from_batch(*batch, ColumnTypes{col("price", ColumnType::Int)}, 0);
  ASSERT_TRUE(map) << map.error().message;
  EXPECT_EQ(*map, (MetadataMap{{"price", "42"}, {"other", "x"}}));

  // Declared types decide: an undeclared file column is not read, a mismatched one gives nothing.
  auto declared = metadata_codec::batch_to_id_metadata(*batch, ColumnTypes{col("other_col", ColumnType::Int)});
  ASSERT_TRUE(declared);
  EXPECT_EQ((*declared)[0].second, (MetadataMap{{"price", "1"}, {"other", "x"}}));
  // Declaring text as Int meets a string column, so no text key comes from it.
  auto mismatched = metadata_codec::batch_to_id_metadata(*batch, ColumnTypes{col("text", ColumnType::Int)});
  ASSERT_TRUE(mismatched);
  EXPECT_EQ((*mismatched)[0].second.count("text"), 0u);
}

TEST_F(SegmentReader, DecodingErrors) {
  // Builds a batch whose row count is taken from its first column.
  auto make = [](std::vector<std::shared_ptr<arrow::Field>> fields, arrow::ArrayVector columns) {
    return arrow::RecordBatch::Make(arrow::schema(fields), columns[0]->length(), columns);
  };
  auto u64 = [] {
    arrow::UInt64Builder b;
    (void)b.Append(1);
    return b.Finish().ValueOrDie();
  };
  auto str = [](const char* s) {
    arrow::StringBuilder b;
    (void)b.Append(s);
    return b.Finish().ValueOrDie();
  };
  auto large = [] {
    arrow::LargeStringBuilder b;
    (void)b.Append("x");
    return b.Finish().ValueOrDie();
  };
  auto f = [](const char* n, std::shared_ptr<arrow::DataType> t) { return arrow::field(n, t); };
  struct Case {
    std::shared_ptr<arrow::RecordBatch> batch;
    std::string error;
  };
  // Each case breaks one standard column, by leaving it out or giving it the wrong Arrow type, and
  // expects the reader's message word for word. The last case keeps id and text correct, so its
  // large_utf8 metadata_json is the one fault.
  const Case cases[] = {
      {make({f("text", arrow::utf8())}, {str("a")}), "missing id column"},
      {make({f("id", arrow::utf8()), f("text", arrow::utf8())}, {str("1"), str("a")}), "id type"},
      {make({f("id", arrow::uint64())}, {u64()}), "missing text column"},
      {make({f("id", arrow::uint64()), f("text", arrow::large_utf8())}, {u64(), large()}), "text type"},
      {make({f("id", arrow::uint64()), f("text", arrow::utf8()), f("metadata_json", arrow::large_utf8()),
             f("x", arrow::utf8())},
            {u64(), str("a"), large(), str("b")}),
       "metadata_json type"},
  };
  for (const Case& c : cases) {
    auto docs = metadata_codec::batch_to_docs(*c.batch, {});
    ASSERT_FALSE(docs);
    EXPECT_EQ(docs.error().message, c.error);
  }
  // A legacy batch without metadata_json cannot exist (four names); a metadata_json value that is
  // not an object of strings fails with the JSON reader's text.
  auto legacy = make({f("id", arrow::uint64()), f("text", arrow::utf8()), f("metadata_json", arrow::utf8()),
                      f("embedding", arrow::utf8())},
                     {u64(), str("a"), str(R"({"a":1})"), str("")});
  auto docs = metadata_codec::batch_to_docs(*legacy, {});
  ASSERT_FALSE(docs);
  EXPECT_NE(docs.error().message.find("invalid type: integer `1`"), std::string::npos) << docs.error().message;
}

// metadata_json as the writer lays it out and as other tools may: the same members whatever the
// spacing, escapes, repeats or count, and text that is not an object of strings refused.
TEST_F(SegmentReader, MetadataJsonReadsAlikeHoweverItIsLaidOut) {
  // many becomes {"k0":"v0","k1":"v1",...,"k16":"v16"}, with a comma before every member except
  // the first; many_members holds the same 17 pairs.
  std::string many = "{";
  MetadataMap many_members;
  for (int i = 0; i < 17; ++i) {
    many += base::format_text("{}\"k{}\":\"v{}\"", i == 0 ? "" : ",", i, i);
    many_members[base::format_text("k{}", i)] = base::format_text("v{}", i);
  }
  many += "}";
  struct Case {
    std::string json;
    std::optional<MetadataMap> want;  // none: refused
  };
  const Case cases[] = {
      {R"({"b":"2","a":"1"})", MetadataMap{{"a", "1"}, {"b", "2"}}},
      {R"({})", MetadataMap{}},
      {R"({"":""})", MetadataMap{{"", ""}}},
      {R"( { "a" : "1" } )", MetadataMap{{"a", "1"}}},
      {R"({"a":"x\"y","b":"\u00e9\\"})", MetadataMap{{"a", "x\"y"}, {"b", "\xC3\xA9\\"}}},
      {R"({"a":"1","a":"2"})", MetadataMap{{"a", "2"}}},
      {"{\"k\":\"\xC3\xA9\"}", MetadataMap{{"k", "\xC3\xA9"}}},
      {many, many_members},
      {R"({"a":"1"}x)", std::nullopt},
      {R"({"a":"1",})", std::nullopt},
      {R"({"a":1})", std::nullopt},
      {R"({"a":"1")", std::nullopt},
      {R"({"a""1"})", std::nullopt},
      {"{\"a\":\"\t\"}", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const Case& c : cases) {
    // Any failure in this iteration is printed with the JSON that caused it.
    SCOPED_TRACE(c.json);
    arrow::UInt64Builder ids;
    arrow::StringBuilder texts, json, embedding;
    ASSERT_TRUE(ids.Append(1).ok());
    ASSERT_TRUE(texts.Append("t").ok());
    ASSERT_TRUE(json.Append(c.json).ok());
    // An empty embedding string gives the batch the four legacy field names.
    ASSERT_TRUE(embedding.Append("").ok());
    const auto batch = arrow::RecordBatch::Make(
        arrow::schema({arrow::field("id", arrow::uint64()), arrow::field("text", arrow::utf8()),
                       arrow::field("metadata_json", arrow::utf8()), arrow::field("embedding", arrow::utf8())}),
        1, {ids.Finish().ValueOrDie(), texts.Finish().ValueOrDie(), json.Finish().ValueOrDie(),
            embedding.Finish().ValueOrDie()});
    const auto docs = metadata_codec::batch_to_docs(*batch, {});
    // The read must succeed exactly when the case expects a map. A refused case checks nothing
    // more.
    ASSERT_EQ(docs.has_value(), c.want.has_value());
    if (docs) {
      EXPECT_EQ((*docs)[0].metadata, *c.want);
    }
  }
}

// A read with the metadata as columns gives each row the fields the maps of a plain read hold
// (keys folded or not by layout, typed values winning over JSON members, damaged members dropped,
// rows without metadata, many batches), and leaves the rows' maps empty; a file whose rows name
// more fields than a run takes is left to the plain read.
TEST_F(SegmentReader, MetadataAsColumnsReadsAsTheMaps) {
  std::vector<ColumnarDoc> many_batches;
  // With i%3 and i%5, some rows get only n, some only Tag, some both and some neither. i = 1 has n
  // = 1, i = 0 has Tag = t0, i = 5 has n = 5 and Tag = t1, and i = 3 has no metadata.
  for (uint64_t i = 0; i < 5000; ++i) {
    MetadataMap fields;
    if (i % 3 != 0) fields["n"] = std::to_string(i % 7);
    if (i % 5 == 0) fields["Tag"] = "t" + std::to_string(i % 4);
    many_batches.push_back(doc(i, "x", fields, std::nullopt));
  }
  // The same 5000 rows are written in both layouts. Only the typed file declares n, as Int.
  ASSERT_TRUE(writer::write_segment(path("typed.parquet"), many_batches, true, ColumnTypes{col("n", ColumnType::Int)}));
  ASSERT_TRUE(writer::write_segment(path("legacy.parquet"), many_batches, true, {}));
  arrow::UInt64Builder ids;
  arrow::StringBuilder texts, json;
  for (uint64_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(ids.Append(i).ok());
    ASSERT_TRUE(texts.Append("t").ok());
  }
  // Row 0 has a value cut off mid-character and a key with a stray 0xFF byte. Row 1 has a null
  // metadata_json. Row 2 has a repeated key and a capital B.
  ASSERT_TRUE(json.Append("{\"ok\":\"fine\",\"bad\":\"x\xC3\",\"k\xFF\":\"v\"}").ok());
  ASSERT_TRUE(json.AppendNull().ok());
  ASSERT_TRUE(json.Append(R"({"a":"1","a":"2","B":"3"})").ok());
  auto schema = schema::doc_schema();
  auto embedding = arrow::MakeArrayOfNull(schema->field(3)->type(), 3).ValueOrDie();
  // The hand-built table is written with the legacy schema from schema::doc_schema().
  testing::write_plain(path("damaged.parquet"),
                       *arrow::Table::Make(schema, {ids.Finish().ValueOrDie(), texts.Finish().ValueOrDie(),
                                                    json.Finish().ValueOrDie(), embedding}));
  // Each file is read twice, plainly and as columns, and the two reads are compared row by row.
  for (const char* name : {"typed.parquet", "legacy.parquet", "damaged.parquet"}) {
    SCOPED_TRACE(name);
    const auto plain = reader::read_segment(path(name));
    // The default projection asks for the whole row.
    const auto columns = reader::read_segment_columns(path(name), reader::RowProjection{});
    ASSERT_TRUE(plain && columns);
    // None of these three files names too many fields, so overflow must stay false.
    ASSERT_FALSE(columns->overflow);
    ASSERT_EQ(columns->rows.size(), plain->size());
    size_t r = 0;
    // Metadata comes as runs, each covering run.rows consecutive rows. r counts rows across all
    // runs, so each run row lines up with the plain read's row of the same index.
    for (const index::ColumnRun& run : columns->metadata) {
      for (size_t k = 0; k < run.rows; ++k, ++r) {
        const index::Metadata fields = run.row(k);
        // The run's fields, turned into a map, must equal the plain read's map, damaged members
        // dropped and typed values included.
        EXPECT_EQ(MetadataMap(fields.begin(), fields.end()), (*plain)[r].metadata) << r;
        // The fields live in the runs, so each row's own map stays empty.
        EXPECT_TRUE(columns->rows[r].metadata.empty());
        EXPECT_EQ(columns->rows[r].id, (*plain)[r].id);
      }
    }
    // Together the runs must cover every row, no more and no fewer.
    EXPECT_EQ(r, plain->size());
  }

  MetadataMap wide;
  // kMaxFields + 1 keys is one more than a run takes, so this read must report overflow.
  for (size_t i = 0; i <= index::ColumnRun::kMaxFields; ++i) wide["f" + std::to_string(i)] = "v";
  ASSERT_TRUE(writer::write_segment(path("wide.parquet"), std::vector<ColumnarDoc>{doc(1, "w", wide, std::nullopt)},
                                    false, {}));
  const auto columns = reader::read_segment_columns(path("wide.parquet"), reader::RowProjection{});
  ASSERT_TRUE(columns);
  EXPECT_TRUE(columns->overflow);
}

TEST_F(SegmentReader, InvalidUtf8InAFileFailsOnlyThatValue) {
  // A legacy file written by another tool with damaged bytes in text and metadata.
  arrow::UInt64Builder ids;
  arrow::StringBuilder texts, json;
  ASSERT_TRUE(ids.Append(1).ok());
  // 0xFF is never valid UTF-8. The JSON has one member whose value ends mid-character and one
  // whose key holds 0xFF.
  ASSERT_TRUE(texts.Append("t\xFF").ok());
  ASSERT_TRUE(json.Append("{\"ok\":\"fine\",\"bad\":\"x\xC3\",\"k\xFF\":\"v\"}").ok());
  auto schema = schema::doc_schema();
  auto embedding = arrow::MakeArrayOfNull(schema->field(3)->type(), 1).ValueOrDie();
  auto table = arrow::Table::Make(
      schema, {ids.Finish().ValueOrDie(), texts.Finish().ValueOrDie(), json.Finish().ValueOrDie(), embedding});
  testing::write_plain(path("damaged.parquet"), *table);
  // The read as a whole succeeds despite the bad bytes.
  auto back = reader::read_segment(path("damaged.parquet"));
  ASSERT_TRUE(back) << back.error().message;
  // The bad byte in text becomes U+FFFD, the bytes EF BF BD. Both damaged members disappear and
  // only ok remains.
  EXPECT_EQ((*back)[0].text, "t\xEF\xBF\xBD");
  EXPECT_EQ((*back)[0].metadata, (MetadataMap{{"ok", "fine"}}));
}

TEST_F(SegmentReader, RowCountAndIdBounds) {
  // Ids are written out of order (9, 3, 12), yet the bounds are still the minimum 3 and the
  // maximum 12.
  ASSERT_TRUE(writer::write_segment(path("s.parquet"), std::vector<ColumnarDoc>{doc(9, "a"), doc(3, "b"), doc(12, "c")}, false, {}));
  EXPECT_EQ(reader::parquet_row_count(path("s.parquet")), 3u);
  EXPECT_EQ(reader::read_segment_id_bounds(path("s.parquet")), (reader::IdBounds{3, 12}));
  // A file with no rows has a row count of 0, and its bounds are an error rather than a range.
  ASSERT_TRUE(writer::write_segment(path("empty.parquet"), {}, false, {}));
  EXPECT_EQ(reader::parquet_row_count(path("empty.parquet")), 0u);
  EXPECT_EQ(reader::read_segment_id_bounds(path("empty.parquet")).error().message, "segment has no ids");
  // Without an id column: a file of rows lacks it, a file without rows has no ids.
  for (int64_t rows : {1, 0}) {
    arrow::StringBuilder other;
    for (int64_t r = 0; r < rows; ++r) ASSERT_TRUE(other.Append("x").ok());
    testing::write_plain(path("noid.parquet"),
                         *arrow::Table::Make(arrow::schema({arrow::field("other", arrow::utf8())}),
                                             {other.Finish().ValueOrDie()}));
    // With zero rows the expected message is the no-ids one, even though the id column is missing
    // too.
    EXPECT_EQ(reader::read_segment_id_bounds(path("noid.parquet")).error().message,
              rows > 0 ? "missing id column" : "segment has no ids");
  }
  // The error for a missing file is its path followed by the system's text, for the row count and
  // for the full read alike.
  EXPECT_EQ(reader::parquet_row_count(path("none.parquet")).error().message,
            path("none.parquet").string() + ": No such file or directory");
  EXPECT_EQ(reader::read_segment(path("none.parquet")).error().message,
            path("none.parquet").string() + ": No such file or directory");
}

TEST_F(SegmentReader, MatchingIdsFastAndGeneralPaths) {
  std::vector<ColumnarDoc> flush;
  // Ids 5 to 9 with no gaps, and texts d5 to d9.
  for (uint64_t id = 5; id <= 9; ++id) flush.push_back(doc(id, std::string("d").append(std::to_string(id))));
  ASSERT_TRUE(writer::write_segment(path("flush.parquet"), flush, false, {}));
  // With bounds {5, 9}, id 7 is looked for at row 7 - 5 = 2, which does hold 7, so the positional
  // read answers. Results follow file order.
  auto fast = reader::read_segment_matching_ids(path("flush.parquet"), {5, 7}, reader::IdBounds{5, 9});
  ASSERT_TRUE(fast) << fast.error().message;
  EXPECT_EQ(ids_of(*fast), (std::vector<uint64_t>{5, 7}));
  EXPECT_EQ((*fast)[1].text, "d7");

  // Id 7 deleted: row 2 holds 8, so the positional read fails its check and the general path answers.
  std::vector<ColumnarDoc> gapped = {doc(5, "a"), doc(6, "b"), doc(8, "c"), doc(9, "d")};
  ASSERT_TRUE(writer::write_segment(path("gap.parquet"), gapped, false, {}));
  auto general = reader::read_segment_matching_ids(path("gap.parquet"), {5, 7}, reader::IdBounds{5, 9});
  ASSERT_TRUE(general) << general.error().message;
  // Id 7 is simply absent; 5 is still found.
  EXPECT_EQ(ids_of(*general), (std::vector<uint64_t>{5}));

  // Outside the bounds, and without bounds: general path, file order.
  EXPECT_EQ(ids_of(*reader::read_segment_matching_ids(path("gap.parquet"), {9, 6, 100}, reader::IdBounds{5, 9})),
            (std::vector<uint64_t>{6, 9}));
  EXPECT_EQ(ids_of(*reader::read_segment_matching_ids(path("gap.parquet"), {9, 5}, std::nullopt)),
            (std::vector<uint64_t>{5, 9}));
  // An id that no row holds gives an empty result, not an error.
  EXPECT_TRUE(reader::read_segment_matching_ids(path("gap.parquet"), {1000}, std::nullopt)->empty());

  // An empty set never opens the file.
  auto none = reader::read_segment_matching_ids(path("missing.parquet"), {}, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // One wanted id is enough to make the read open the file, so the same missing path now fails.
  EXPECT_FALSE(reader::read_segment_matching_ids(path("missing.parquet"), {1}, std::nullopt));
}

// The parts of a projected read: whole rows by default; text only; metadata only, with the typed
// columns of the wanted keys. Both layouts, the positional and the general path.
TEST_F(SegmentReader, MatchingIdsDecodeOnlyTheProjectedParts) {
  // v is a Vector column and name a Text column. Neither is among the wanted keys, so a keyed read
  // must leave both out.
  const ColumnTypes types = {col("k", ColumnType::Int), col("v", ColumnType::Vector), col("name", ColumnType::Text)};
  std::vector<ColumnarDoc> docs;
  for (uint64_t i = 0; i < 3000; ++i) {
    const std::string n = std::to_string(i);
    docs.push_back(doc(10 + i, base::format_text("text {}", n),
                       {{"k", std::to_string(i % 5)}, {"v", "[1,2]"}, {"name", base::format_text("n{}", n)},
                        {"free", i % 2 ? "odd" : "even"}},
                       std::vector<float>{float(i), 1.0f}));
  }
  ASSERT_TRUE(writer::write_segment(path("typed.parquet"), docs, false, types));
  // The legacy file takes the first 1200 documents, ids 10 to 1209, so 1500 and 3009 are absent
  // from it. Its only metadata is Free, holding the document's text.
  std::vector<ColumnarDoc> legacy_docs(docs.begin(), docs.begin() + 1200);
  for (auto& d : legacy_docs) d.metadata = {{"Free", d.text}};
  ASSERT_TRUE(writer::write_segment(path("legacy.parquet"), legacy_docs, true, {}));

  reader::RowProjection text_only;
  text_only.metadata = false;
  text_only.embedding = false;
  reader::RowProjection metadata_keys;
  metadata_keys.text = false;
  metadata_keys.embedding = false;
  // absent names a key that no row has, and must add nothing.
  metadata_keys.metadata_keys = {"k", "free", "absent"};
  reader::RowProjection all_metadata = metadata_keys;
  // An empty key list means all metadata, with text and embedding still left out.
  all_metadata.metadata_keys.clear();
  // 10 and 11 start the id range, 1500 sits in the middle, and 3009 is the last id of the typed
  // file.
  const std::unordered_set<uint64_t> wanted = {10, 11, 1500, 3009};
  for (const char* name : {"typed.parquet", "legacy.parquet"}) {
    auto whole = reader::read_segment(path(name));
    ASSERT_TRUE(whole) << whole.error().message;
    // No bounds takes the general path. Bounds 10 to 3009 take the positional one, where id 1500
    // maps to row 1500 - 10 = 1490.
    for (const std::optional<reader::IdBounds>& bounds : {std::optional<reader::IdBounds>{}, std::optional(reader::IdBounds{10, 3009})}) {
      SCOPED_TRACE(std::string(name) + (bounds ? " positional" : " general"));
      struct Case {
        reader::RowProjection projection;
        bool text, embedding;
        std::vector<std::string> keys;  // metadata keys that must match the whole row; none: all
        bool no_metadata;
      };
      // Both free and Free are checked, so one case serves both layouts: the typed file stores the
      // key folded, the legacy file keeps Free, and whichever the whole row holds must come back
      // the same.
      const Case cases[] = {
          {reader::RowProjection{}, true, true, {}, false},
          {text_only, true, false, {}, true},
          {metadata_keys, false, false, {"k", "free", "Free"}, false},
          {all_metadata, false, false, {}, false},
      };
      for (const Case& c : cases) {
        // Each projection is checked against the whole read of the same file.
        auto got = reader::read_segment_matching_ids(path(name), wanted, bounds, c.projection);
        ASSERT_TRUE(got) << got.error().message;
        std::vector<const ColumnarDoc*> expected;
        // The expected rows are the whole read's rows of wanted ids, in file order.
        for (const ColumnarDoc& d : *whole) {
          if (wanted.contains(d.id)) expected.push_back(&d);
        }
        // Same count: the legacy file yields only 10 and 11.
        ASSERT_EQ(got->size(), expected.size());
        for (size_t i = 0; i < got->size(); ++i) {
          const ColumnarDoc& g = (*got)[i];
          const ColumnarDoc& e = *expected[i];
          EXPECT_EQ(g.id, e.id);
          EXPECT_EQ(g.text, c.text ? e.text : "");
          // A part left out reads as empty text or an absent embedding.
          EXPECT_EQ(g.embedding, c.embedding ? e.embedding : std::nullopt);
          if (c.no_metadata) {
            EXPECT_TRUE(g.metadata.empty());
          } else if (c.keys.empty()) {
            EXPECT_EQ(g.metadata, e.metadata);
          } else {
            for (const std::string& key : c.keys) {
              // A key must be present exactly when the whole row has it, and then with the same
              // value.
              EXPECT_EQ(g.metadata.contains(key), e.metadata.contains(key)) << key;
              if (e.metadata.contains(key)) {
                EXPECT_EQ(g.metadata.at(key), e.metadata.at(key)) << key;
              }
            }
            EXPECT_FALSE(g.metadata.contains("v"));
            EXPECT_FALSE(g.metadata.contains("name"));
          }
        }
      }
    }
  }
}

// The columns a projection leaves out are never read: with the text, embedding and vector-typed
// columns damaged, the metadata read still answers while a whole-row read fails.
TEST_F(SegmentReader, MatchingIdsNeverReadTheColumnsAProjectionLeavesOut) {
  const ColumnTypes types = {col("k", ColumnType::Int), col("v", ColumnType::Vector)};
  std::vector<ColumnarDoc> docs;
  // 50 rows, each with text, an embedding, an Int k, a Vector v and a free key tag.
  for (uint64_t i = 0; i < 50; ++i) {
    docs.push_back(doc(i, base::format_text("text {}", i), {{"k", std::to_string(i)}, {"v", "[1]"}, {"tag", "t"}},
                       std::vector<float>{float(i)}));
  }
  ASSERT_TRUE(writer::write_segment(path("s.parquet"), docs, false, types));
  std::vector<std::pair<int64_t, int64_t>> damaged;
  {
    auto file = parquet::ParquetFileReader::OpenFile(path("s.parquet").string());
    auto group = file->metadata()->RowGroup(0);
    for (int c = 0; c < group->num_columns(); ++c) {
      const std::string column = file->metadata()->schema()->Column(c)->path()->ToDotString();
      // rfind(prefix, 0) == 0 tests for a prefix. The prefixes "embedding" and "v." match the leaf
      // paths of the list columns, so only text and those two leaves are kept.
      if (column != "text" && column.rfind("embedding", 0) != 0 && column.rfind("v.", 0) != 0) continue;
      auto chunk = group->ColumnChunk(c);
      // A chunk starts at its dictionary page if it has one, and otherwise at its first data page.
      // It runs for its compressed size.
      const int64_t start = chunk->has_dictionary_page() ? chunk->dictionary_page_offset() : chunk->data_page_offset();
      damaged.emplace_back(start, chunk->total_compressed_size());
    }
  }
  // Exactly three chunks are damaged: text, the embedding leaf and the v leaf.
  ASSERT_EQ(damaged.size(), 3u);
  {
    std::fstream f(path("s.parquet"), std::ios::binary | std::ios::in | std::ios::out);
    for (const auto& [start, size] : damaged) {
      f.seekp(start);
      // Overwriting with 0xFF keeps the file's length and leaves the footer after the data alone,
      // so the file still opens.
      f << std::string(static_cast<size_t>(size), '\xFF');
    }
  }
  reader::RowProjection projection;
  projection.text = false;
  projection.embedding = false;
  projection.metadata_keys = {"k", "tag"};
  // The general path and the positional one must both step around the damaged chunks.
  for (const std::optional<reader::IdBounds>& bounds : {std::optional<reader::IdBounds>{}, std::optional(reader::IdBounds{0, 49})}) {
    auto got = reader::read_segment_matching_ids(path("s.parquet"), {3, 40}, bounds, projection);
    ASSERT_TRUE(got) << got.error().message;
    // Both wanted ids come back, in file order.
    ASSERT_EQ(ids_of(*got), (std::vector<uint64_t>{3, 40}));
    EXPECT_EQ((*got)[1].metadata, (MetadataMap{{"k", "40"}, {"tag", "t"}}));
    // A default projection reads the whole row, so it meets the damage and fails.
    EXPECT_FALSE(reader::read_segment_matching_ids(path("s.parquet"), {3, 40}, bounds));
  }
}

TEST_F(SegmentReader, MatchingIdsFindsEveryWantedIdWhenIdsRepeat) {
  // A merged file that repeats id 1 before the row of id 2.
  std::vector<ColumnarDoc> docs = {doc(1, "first"), doc(1, "again"), doc(3, "x"), doc(2, "late")};
  ASSERT_TRUE(writer::write_segment(path("dup.parquet"), docs, false, {}));
  auto got = reader::read_segment_matching_ids(path("dup.parquet"), {1, 2}, std::nullopt);
  ASSERT_TRUE(got) << got.error().message;
  // Both rows of id 1 come back, and id 2 is still found after the out-of-order 3, all in file
  // order.
  EXPECT_EQ(ids_of(*got), (std::vector<uint64_t>{1, 1, 2}));
}

TEST_F(SegmentReader, MatchingIdsSkipRowGroupsByStatisticsAndReadAcrossGroups) {
  // 40 rows in row groups of 10, ids 100.. in order; the wanted ids lie in groups 1 and 3.
  std::vector<ColumnarDoc> docs;
  // Ids 100 to 139, texts t0 to t39, and metadata i from 0 to 39.
  for (uint64_t i = 0; i < 40; ++i) docs.push_back(doc(100 + i, std::string("t").append(std::to_string(i)), {{"i", std::to_string(i)}}));
  auto schema = typed_schema::table_doc_schema({});
  auto batch = metadata_codec::docs_to_batch(schema, {}, docs);
  ASSERT_TRUE(batch);
  auto table = arrow::Table::FromRecordBatches({*batch}).ValueOrDie();
  // The groups hold ids 100-109, 110-119, 120-129 and 130-139.
  testing::write_plain(path("groups.parquet"), *table, /*row_group_rows=*/10);
  EXPECT_EQ(reader::parquet_row_count(path("groups.parquet")), 40u);

  // 112 and 119 fall in group 1, and 130 and 135 in group 3. Results come back ascending, and the
  // fourth result, 135, carries i = 35.
  auto got = reader::read_segment_matching_ids(path("groups.parquet"), {135, 112, 119, 130}, std::nullopt);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(ids_of(*got), (std::vector<uint64_t>{112, 119, 130, 135}));
  EXPECT_EQ((*got)[3].metadata.at("i"), "35");
  // On the positional path, 101 is row 1, 125 row 25 and 139 row 39, across groups 0, 2 and 3. The
  // second result, 125, has the text t25.
  auto positional = reader::read_segment_matching_ids(path("groups.parquet"), {139, 101, 125}, reader::IdBounds{100, 139});
  ASSERT_TRUE(positional);
  EXPECT_EQ(ids_of(*positional), (std::vector<uint64_t>{101, 125, 139}));
  EXPECT_EQ((*positional)[1].text, "t25");
}

// Row groups whose id statistics exclude every wanted id are never read: with the data of the
// first row group destroyed (its footer statistics intact), ids of the later groups still read,
// while an id of the first group meets the damage.
TEST_F(SegmentReader, MatchingIdsNeverReadRowGroupsTheStatisticsExclude) {
  std::vector<ColumnarDoc> docs;
  for (uint64_t i = 0; i < 30; ++i) docs.push_back(doc(100 + i, "text " + std::to_string(i)));
  // 30 rows with ids 100 to 129, split into three groups of 10 by the explicit group size.
  auto batch = metadata_codec::docs_to_batch(schema::doc_schema(), {}, docs);
  ASSERT_TRUE(batch);
  testing::write_plain(path("g.parquet"), *arrow::Table::FromRecordBatches({*batch}).ValueOrDie(), 10);
  int64_t begin = 0, end = 0;
  {
    auto file = parquet::ParquetFileReader::OpenFile(path("g.parquet").string());
    auto group = file->metadata()->RowGroup(0);
    ASSERT_EQ(file->metadata()->num_row_groups(), 3);
    // Starting begin at INT64_MAX lets the first chunk's offset replace it. begin and end then
    // span every chunk of group 0.
    begin = INT64_MAX;
    for (int c = 0; c < group->num_columns(); ++c) {
      auto chunk = group->ColumnChunk(c);
      const int64_t start = chunk->has_dictionary_page() ? chunk->dictionary_page_offset() : chunk->data_page_offset();
      begin = std::min(begin, start);
      end = std::max(end, start + chunk->total_compressed_size());
    }
  }
  std::fstream f(path("g.parquet"), std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(begin);
  // The whole span of group 0's data is overwritten with 0xFF. The footer and its statistics come
  // after it and stay intact.
  f << std::string(static_cast<size_t>(end - begin), '\xFF');
  f.close();

  // 115 and 127 lie in groups 1 and 2. Group 0's statistics rule both out, so its damaged data is
  // never touched.
  auto later = reader::read_segment_matching_ids(path("g.parquet"), {115, 127}, std::nullopt);
  ASSERT_TRUE(later) << later.error().message;
  EXPECT_EQ(ids_of(*later), (std::vector<uint64_t>{115, 127}));
  EXPECT_EQ((*later)[1].text, "text 27");
  // 103 lies in group 0, so this read must decode the damaged data, and it fails.
  EXPECT_FALSE(reader::read_segment_matching_ids(path("g.parquet"), {103, 127}, std::nullopt));
}

// Zigzag varint of the compact binary encoding that Parquet footers use.
std::string zigzag_varint(int64_t value) {
  // Zigzag moves the sign into the lowest bit: 10 becomes 20 and -5 becomes 9. Each byte then
  // carries seven bits, lowest first, with the high bit set while more follow; 300 becomes 600,
  // written as 0xD8 0x04.
  uint64_t z = (static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63);
  std::string out;
  do {
    const uint8_t low = z & 0x7F;
    z >>= 7;
    out.push_back(static_cast<char>(z ? (low | 0x80) : low));
  } while (z);
  return out;
}

// Row counts of row groups come from the footer and are not trusted: a negative count or one near
// the 64-bit limit ends in an error or in rows, never in arithmetic past the 64-bit range.
TEST_F(SegmentReader, FooterRowGroupCountsAreNotTrusted) {
  std::vector<ColumnarDoc> docs;
  for (uint64_t i = 0; i < 30; ++i) docs.push_back(doc(100 + i, "text " + std::to_string(i)));
  auto batch = metadata_codec::docs_to_batch(schema::doc_schema(), {}, docs);
  ASSERT_TRUE(batch);
  testing::write_plain(path("g.parquet"), *arrow::Table::FromRecordBatches({*batch}).ValueOrDie(), 10);
  // Group 0's total byte size is needed to rebuild the exact bytes that come before num_rows in
  // the footer.
  const int64_t group_bytes =
      parquet::ParquetFileReader::OpenFile(path("g.parquet").string())->metadata()->RowGroup(0)->total_byte_size();
  std::ifstream in(path("g.parquet"), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  uint32_t footer_size = 0;
  // A Parquet file ends with a 4-byte footer length and the magic PAR1, so the footer sits just
  // before those last 8 bytes.
  std::memcpy(&footer_size, bytes.data() + bytes.size() - 8, 4);
  const size_t footer_start = bytes.size() - 8 - footer_size;
  const std::string footer = bytes.substr(footer_start, footer_size);
  // Row group 0: field 2 (total_byte_size) then field 3 (num_rows = 10), both i64.
  auto row_group_fields = [&](int64_t rows) {
    // Each 0x16 is a compact field header: the next field id, with type i64. Putting the byte size
    // in front makes the bytes searched for those of a row group's two fields.
    std::string fields(1, '\x16');
    fields.append(zigzag_varint(group_bytes)).push_back('\x16');
    return fields.append(zigzag_varint(rows));
  };
  const std::string claimed = row_group_fields(10);
  // find takes the first match, which is group 0's.
  const size_t at = footer.find(claimed);
  ASSERT_NE(at, std::string::npos);
  // -5 is negative. INT64_MAX and INT64_MAX - 5 are so near the limit that adding the other
  // groups' 10 rows passes it.
  for (int64_t rows : {int64_t{-5}, INT64_MAX, INT64_MAX - 5}) {
    std::string patched = footer;
    patched.replace(at, claimed.size(), row_group_fields(rows));
    // The new varints can be longer than the old one, so the footer length is computed again
    // rather than kept.
    const uint32_t size = static_cast<uint32_t>(patched.size());
    std::string file = bytes.substr(0, footer_start) + patched;
    // Rebuilds the trailer: the new footer length, then PAR1.
    file.append(reinterpret_cast<const char*>(&size), 4).append("PAR1");
    // Every read below discards its result. The test asks only that each one returns.
    std::ofstream(path("bad.parquet"), std::ios::binary | std::ios::trunc) << file;
    (void)reader::read_segment(path("bad.parquet"));
    (void)reader::read_segment_id_bounds(path("bad.parquet"));
    (void)reader::read_segment_matching_ids(path("bad.parquet"), {101, 115, 127}, reader::IdBounds{100, 129});
    (void)reader::read_segment_matching_ids(path("bad.parquet"), {101, 115, 127}, std::nullopt);
    (void)reader::scan_segment_id_metadata(path("bad.parquet"), {}, [](uint64_t, const MetadataMap&) {});
    // Batches of 7 rows are pulled until the iterator ends, if it opens at all.
    if (auto it = reader::iter_segment_batches(path("bad.parquet"), 7)) {
      while (it->next()) {
      }
    }
  }
}

// Damaged files end in an error or in whatever rows still decode, never in a crash.
TEST_F(SegmentReader, DamagedFilesFailCleanly) {
  std::vector<ColumnarDoc> docs;
  for (uint64_t i = 0; i < 300; ++i) {
    // 300 rows with an Int column n, a free key c and a 4-wide embedding.
    docs.push_back(doc(i, "text " + std::to_string(i), {{"n", std::to_string(i)}, {"c", "x"}}, std::vector<float>(4, 1.0f)));
  }
  ASSERT_TRUE(writer::write_segment(path("good.parquet"), docs, false, ColumnTypes{col("n", ColumnType::Int)}));
  std::ifstream in(path("good.parquet"), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto exercise = [&](const std::string& damaged) {
    std::ofstream(path("bad.parquet"), std::ios::binary | std::ios::trunc) << damaged;
    (void)reader::read_segment(path("bad.parquet"));
    (void)reader::read_segment_id_bounds(path("bad.parquet"));
    (void)reader::read_segment_matching_ids(path("bad.parquet"), {3, 250}, reader::IdBounds{0, 299});
    (void)reader::read_segment_matching_ids(path("bad.parquet"), {3, 250}, std::nullopt);
    (void)reader::scan_segment_id_metadata(path("bad.parquet"), {}, [](uint64_t, const MetadataMap&) {});
    (void)reader::read_segment_texts(path("bad.parquet"));
  };
  // Cuts at 0 bytes, at 4 bytes, halfway, and 9 bytes short of the end. The last drops the 8-byte
  // trailer and the footer's final byte.
  for (size_t cut : {size_t{0}, size_t{4}, bytes.size() / 2, bytes.size() - 9}) exercise(bytes.substr(0, cut));
  // A fixed seed makes the damage the same on every run.
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    std::string damaged = bytes;
    // Each round overwrites eight bytes at random offsets in [4, 4 + size/2): past the leading
    // magic and within the first half of the file.
    for (int k = 0; k < 8; ++k) damaged[4 + rng() % (bytes.size() / 2)] = static_cast<char>(rng());
    exercise(damaged);
  }
  // The untouched file still reads all 300 rows.
  EXPECT_EQ(reader::read_segment(path("good.parquet"))->size(), 300u);
}

// The file's bytes with the lowest bit of the first byte of `word` flipped ("juliet" -> "julhet").
std::string flip_bit_in(const std::filesystem::path& path, std::string_view word) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // find gives the first place where word occurs.
  const size_t at = bytes.find(word);
  // If the word is missing this records a failure, and the bytes come back unchanged.
  EXPECT_NE(at, std::string::npos) << word;
  // Flips the byte three past the match. In juliet that byte is i, 0x69, which becomes h, 0x68.
  if (at != std::string::npos) bytes[at + 3] ^= 1;
  return bytes;
}

// Every read that decodes a page refuses a page whose bytes changed, naming the file; a file
// written without page CRCs still reads.
TEST_F(SegmentReader, FlippedBitInAPageIsRefusedWithTheFileNamed) {
  std::vector<ColumnarDoc> docs;
  // Row 7 holds juliet as its text and montague as its metadata value. No other row holds either
  // word.
  for (uint64_t i = 0; i < 50; ++i) docs.push_back(doc(i, i == 7 ? "juliet" : "word " + std::to_string(i), {{"who", i == 7 ? "montague" : "x"}}));
  // Each file is written uncompressed and then with ZSTD. Only the uncompressed one shows the
  // words as plain bytes.
  for (bool zstd : {false, true}) {
    ASSERT_TRUE(writer::write_segment(path("good.parquet"), docs, zstd, {}));
    // A ZSTD page does not hold the word as such: flip a bit of the text column's last byte, which
    // is page data (a page's header comes before its data).
    auto damage = [&](std::string_view word) {
      if (!zstd) return flip_bit_in(path("good.parquet"), word);
      std::ifstream in(path("good.parquet"), std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const auto metadata = parquet::ParquetFileReader::OpenFile(path("good.parquet").string())->metadata();
      const int text = metadata->schema()->ColumnIndex("text");
      const auto chunk = metadata->RowGroup(0)->ColumnChunk(text);
      const int64_t start = chunk->has_dictionary_page() ? chunk->dictionary_page_offset() : chunk->data_page_offset();
      bytes[start + chunk->total_compressed_size() - 1] ^= 1;
      return bytes;
    };
    const std::filesystem::path bad = path("bad.parquet");
    // A read passes only when it fails and its message contains the damaged file's path.
    auto expect_named = [&](const auto& result, const char* read) {
      ASSERT_FALSE(result) << read << (zstd ? " zstd" : "");
      EXPECT_NE(result.error().message.find(bad.string()), std::string::npos) << read << ": " << result.error().message;
    };
    std::ofstream(bad, std::ios::binary | std::ios::trunc) << damage("juliet");
    expect_named(reader::read_segment(bad), "read_segment");
    // Bounds 0 to 49 send id 7 down the positional path.
    expect_named(reader::read_segment_matching_ids(bad, {7}, reader::IdBounds{0, 49}), "matching ids, fast");
    // A text-only projection still decodes the damaged text page.
    expect_named(reader::read_segment_matching_ids(bad, {7}, std::nullopt,
                                                   {.text = true, .metadata = false, .metadata_keys = {}}),
                 "matching ids, projected");
    expect_named(reader::read_segment_texts(bad), "segment texts");
    // Both iterators open, since the footer is intact, and must fail on their first batch.
    for (auto open : {reader::iter_segment_batches, reader::iter_segment_batches_streaming}) {
      auto batches = open(bad, 1024);
      ASSERT_TRUE(batches);
      std::optional<Result<std::shared_ptr<arrow::RecordBatch>>> first = batches->next();
      ASSERT_TRUE(first);
      expect_named(*first, "batches");
    }
    // The metadata word is flipped only in the uncompressed file, where it can be found.
    if (zstd) continue;
    std::ofstream(bad, std::ios::binary | std::ios::trunc) << damage("montague");
    expect_named(reader::scan_segment_id_metadata(bad, {}, [](uint64_t, const MetadataMap&) {}), "id metadata scan");
  }

  // The same damage in a file written without CRCs goes unseen: old files keep reading.
  auto batch = metadata_codec::docs_to_batch(schema::doc_schema(), {}, docs);
  ASSERT_TRUE(batch);
  // The same rows, written through write_plain.
  testing::write_plain(path("plain.parquet"), *arrow::Table::FromRecordBatches({*batch}).ValueOrDie());
  std::ofstream(path("plain_bad.parquet"), std::ios::binary | std::ios::trunc)
      << flip_bit_in(path("plain.parquet"), "juliet");
  auto read = reader::read_segment(path("plain_bad.parquet"));
  ASSERT_TRUE(read) << read.error().message;
  // The flipped text comes back as it is stored, with no error.
  EXPECT_EQ((*read)[7].text, "julhet");
}

}  // namespace
}  // namespace nyvalo::storage::columnar
