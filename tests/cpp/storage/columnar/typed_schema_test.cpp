// Segment layouts: legacy and typed schemas, column ordering, the legacy test and the column
// types that decode a file.
#include "storage/columnar/typed_schema.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <parquet/file_reader.h>
#include <parquet/metadata.h>

#include <fstream>

#include "storage/columnar/metadata_codec.h"
#include "storage/columnar/reader.h"
#include "storage/columnar/schema.h"
#include "storage/columnar/writer.h"
#include "storage/columnar/segment_test_util.h"

namespace nyvalo::storage::columnar {
namespace {

using core::ColumnType;
using testing::col;

// Collects field names in schema order, so a test can check a whole column order with one vector
// comparison.
std::vector<std::string> names_of(const arrow::Schema& schema) {
  std::vector<std::string> names;
  for (const auto& f : schema.fields()) names.push_back(f->name());
  return names;
}

// With no declared column types the builder must give exactly the four-column schema of
// schema::doc_schema(), so a file written without types keeps that layout field for field.
TEST(SegmentLayout, LegacySchemaFieldByField) {
  auto schema = typed_schema::table_doc_schema({});
  ASSERT_EQ(schema->num_fields(), 4);
  EXPECT_TRUE(schema->Equals(*schema::doc_schema()));
  EXPECT_EQ(names_of(*schema), (std::vector<std::string>{"id", "text", "metadata_json", "embedding"}));
  EXPECT_TRUE(schema->field(0)->type()->Equals(arrow::uint64()));
  EXPECT_FALSE(schema->field(0)->nullable());
  EXPECT_TRUE(schema->field(1)->type()->Equals(arrow::utf8()));
  EXPECT_FALSE(schema->field(1)->nullable());
  EXPECT_TRUE(schema->field(2)->type()->Equals(arrow::utf8()));
  EXPECT_TRUE(schema->field(2)->nullable());
  const auto& list = static_cast<const arrow::ListType&>(*schema->field(3)->type());
  EXPECT_EQ(schema->field(3)->type()->id(), arrow::Type::LIST);
  // The list child is checked by name and nullability directly, because comparing the list type
  // with Equals would not catch a differently named child.
  EXPECT_EQ(list.value_field()->name(), "item");
  EXPECT_TRUE(list.value_field()->nullable());
  EXPECT_TRUE(list.value_type()->Equals(arrow::float32()));
  EXPECT_TRUE(schema->field(3)->nullable());
  // The schema carries no key-value metadata; the file test below compares texts printed with
  // metadata shown, and any attached metadata would make them differ.
  EXPECT_EQ(schema->metadata(), nullptr);
}

// Declared names are lower-cased and then sorted, so "Zeta" becomes "zeta" and follows "alpha".
// Both sit between "text" and "metadata_json", so id and text keep positions 0 and 1 and the other
// two columns stay last.
TEST(SegmentLayout, TypedSchemaOrdersLowerCasedColumnsBetweenTextAndMetadata) {
  ColumnTypes types = {col("Zeta", ColumnType::Int), col("alpha", ColumnType::Text)};
  auto schema = typed_schema::table_doc_schema(types);
  EXPECT_EQ(names_of(*schema), (std::vector<std::string>{"id", "text", "alpha", "zeta", "metadata_json", "embedding"}));
  EXPECT_TRUE(schema->field(2)->type()->Equals(arrow::utf8()));
  EXPECT_TRUE(schema->field(3)->type()->Equals(arrow::int64()));
  // A typed column is nullable, because a document may lack its key or hold a value that does not
  // parse (the writer test stores null for such values).
  EXPECT_TRUE(schema->field(3)->nullable());

  // One column of each declared type pins the Arrow type each one maps to. Json and Uuid are
  // stored as plain utf8, Date as date32 days and Timestamp as milliseconds with no time zone.
  ColumnTypes all = {col("i", ColumnType::Int),       col("f", ColumnType::Float), col("b", ColumnType::Bool),
                     col("d", ColumnType::Date),      col("t", ColumnType::Timestamp),
                     col("j", ColumnType::Json),      col("u", ColumnType::Uuid),
                     {"v", core::ColumnTypeSpec{ColumnType::Vector, 384}}};
  auto typed = typed_schema::table_doc_schema(all);
  auto type_of = [&](const char* name) { return typed->GetFieldByName(name)->type(); };
  EXPECT_TRUE(type_of("i")->Equals(arrow::int64()));
  EXPECT_TRUE(type_of("f")->Equals(arrow::float64()));
  EXPECT_TRUE(type_of("b")->Equals(arrow::boolean()));
  EXPECT_TRUE(type_of("d")->Equals(arrow::date32()));
  EXPECT_TRUE(type_of("t")->Equals(arrow::timestamp(arrow::TimeUnit::MILLI)));
  EXPECT_TRUE(type_of("j")->Equals(arrow::utf8()));
  EXPECT_TRUE(type_of("u")->Equals(arrow::utf8()));
  EXPECT_TRUE(type_of("v")->Equals(schema::float_list_type()));  // the dimension is not recorded
}

// Two declarations that differ only in case collapse to one lower-cased entry, and the first one's
// type (Float) wins over the later Int.
TEST(SegmentLayout, SortedColumnTypesFirstDeclarationWinsAndBytesOrder) {
  ColumnTypes dup = {col("Price", ColumnType::Float), col("price", ColumnType::Int)};
  ColumnTypes sorted = typed_schema::sorted_column_types(dup);
  ASSERT_EQ(sorted.size(), 1u);
  EXPECT_EQ(sorted[0].first, "price");
  EXPECT_EQ(sorted[0].second.base, ColumnType::Float);

  // The names fix that the sort runs on raw bytes after lower-casing. "A" becomes "a" and comes
  // first as a prefix, "a10" precedes "a2" (no numeric order), and "a_b" precedes "ab" because '_'
  // is below 'b'. The name whose first byte is above the ASCII range comes last.
  ColumnTypes mixed = {col("b", ColumnType::Text), col("a2", ColumnType::Text), col("ab", ColumnType::Text),
                       col("A", ColumnType::Text), col("a_b", ColumnType::Text), col("a10", ColumnType::Text),
                       col("\xC3\xA9", ColumnType::Text)};
  std::vector<std::string> order;
  for (const auto& e : typed_schema::sorted_column_types(mixed)) order.push_back(e.first);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "a10", "a2", "a_b", "ab", "b", "\xC3\xA9"}));
}

// The helper gives every field int64 or utf8, types the legacy layout does not use for id or
// embedding. The first schema still counts as legacy, which shows the check looks only at names
// and their order.
TEST(SegmentLayout, LegacyTestComparesNamesOnly) {
  auto four = [](const char* a, const char* b, const char* c, const char* d) {
    return arrow::schema({arrow::field(a, arrow::int64()), arrow::field(b, arrow::utf8()),
                          arrow::field(c, arrow::utf8()), arrow::field(d, arrow::utf8())});
  };
  EXPECT_TRUE(typed_schema::is_legacy_arrow_schema(*four("id", "text", "metadata_json", "embedding")));
  EXPECT_FALSE(typed_schema::is_legacy_arrow_schema(*four("id", "text", "embedding", "metadata_json")));
  // A typed layout has extra columns between text and metadata_json, so it is not legacy.
  EXPECT_FALSE(typed_schema::is_legacy_arrow_schema(*typed_schema::table_doc_schema(ColumnTypes{col("x", ColumnType::Int)})));
}

// With no declarations, types are inferred from the file and the four layout columns are skipped.
// int64, boolean, date32 and float64 map directly, a millisecond timestamp (with a zone or
// without) is Timestamp, and a float64 list is Vector. A second-unit timestamp and int32 fall back
// to Text. Names keep their case ("Stamp"), the file's order is kept, and no dimension is set.
TEST(SegmentLayout, EffectiveColumnTypes) {
  auto file = arrow::schema({arrow::field("id", arrow::uint64()), arrow::field("text", arrow::utf8()),
                             arrow::field("Stamp", arrow::timestamp(arrow::TimeUnit::SECOND)),
                             arrow::field("ms", arrow::timestamp(arrow::TimeUnit::MILLI, "UTC")),
                             arrow::field("vec", arrow::list(arrow::float64())),
                             arrow::field("n", arrow::int64()), arrow::field("flag", arrow::boolean()),
                             arrow::field("day", arrow::date32()), arrow::field("x", arrow::float64()),
                             arrow::field("small", arrow::int32()), arrow::field("metadata_json", arrow::utf8()),
                             arrow::field("embedding", schema::float_list_type())});
  ColumnTypes from_file = metadata_codec::effective_column_types(file, {});
  std::vector<std::pair<std::string, ColumnType>> got;
  for (const auto& [name, spec] : from_file) {
    got.emplace_back(name, spec.base);
    EXPECT_FALSE(spec.dim.has_value());
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, ColumnType>>{
                     {"Stamp", ColumnType::Text}, {"ms", ColumnType::Timestamp}, {"vec", ColumnType::Vector},
                     {"n", ColumnType::Int},      {"flag", ColumnType::Bool},    {"day", ColumnType::Date},
                     {"x", ColumnType::Float},    {"small", ColumnType::Text}}));

  // The bare legacy schema yields no typed columns at all.
  EXPECT_TRUE(metadata_codec::effective_column_types(schema::doc_schema(), {}).empty());

  // Declared types ignore the file: a missing declared column stays, an undeclared one goes.
  ColumnTypes declared = {col("Missing", ColumnType::Int)};
  ColumnTypes effective = metadata_codec::effective_column_types(file, declared);
  ASSERT_EQ(effective.size(), 1u);
  // A declared name comes back lower-cased, as sorted_column_types gives it.
  EXPECT_EQ(effective[0].first, "missing");
}

// Reuses testing::SegmentDir, whose path() gives the file paths these tests write.
class SegmentLayoutFiles : public testing::SegmentDir {};

// A written file records its Arrow schema, and reading it back gives the layout's schema exactly:
// names, types, nullability, the list child field "item" and no metadata. (Arrow's type equality
// ignores list child names, so the texts are compared.)
TEST_F(SegmentLayoutFiles, FilesRecordTheLayoutSchemaExactly) {
  const ColumnTypes typed = {col("Score", ColumnType::Float), col("v", ColumnType::Vector),
                             col("at", ColumnType::Timestamp)};
  // Both passes write the same file name; this works because write_segment replaces an existing
  // file, as the writer tests show.
  for (const ColumnTypes& types : {ColumnTypes{}, typed}) {
    const auto file = path("layout.parquet");
    // The document's "v" entry feeds the Vector column in the typed pass and goes to metadata_json
    // in the untyped one; either way the file must read back.
    ASSERT_TRUE(writer::write_segment(file, std::vector<ColumnarDoc>{testing::doc(1, "a", {{"v", "[1]"}}, std::vector<float>{2})},
                                      false, types));
    auto parquet_file = parquet::ParquetFileReader::OpenFile(file.string());
    auto kv = parquet_file->metadata()->key_value_metadata();
    ASSERT_NE(kv, nullptr);
    // "ARROW:schema" is the key under which Arrow's Parquet writer stores the serialized Arrow
    // schema, so a reader can restore the exact Arrow types.
    EXPECT_TRUE(kv->Contains("ARROW:schema"));
    auto read = testing::read_plain(file)->schema();
    EXPECT_EQ(read->ToString(/*show_metadata=*/true), typed_schema::table_doc_schema(types)->ToString(true));
  }
}

// The legacy test depends only on the declared types: an empty file written with one typed column
// is already not legacy.
TEST_F(SegmentLayoutFiles, UsesLegacyLayout) {
  ASSERT_TRUE(writer::write_segment(path("legacy.parquet"), {}, false, {}));
  ColumnTypes types = {col("n", ColumnType::Int)};
  ASSERT_TRUE(writer::write_segment(path("typed.parquet"), {}, false, types));
  EXPECT_EQ(reader::segment_uses_legacy_layout(path("legacy.parquet")), true);
  EXPECT_EQ(reader::segment_uses_legacy_layout(path("typed.parquet")), false);

  // The result carries an error rather than false, and for a missing file its message is the path
  // followed by the system's text.
  auto missing = reader::segment_uses_legacy_layout(path("missing.parquet"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, path("missing.parquet").string() + ": No such file or directory");

  // A file that is not Parquet also yields an error; only a non-empty message is required, not a
  // fixed text.
  std::ofstream(path("junk.parquet")) << "not a parquet file at all";
  auto junk = reader::segment_uses_legacy_layout(path("junk.parquet"));
  ASSERT_FALSE(junk);
  EXPECT_FALSE(junk.error().message.empty());
}

}  // namespace
}  // namespace nyvalo::storage::columnar
