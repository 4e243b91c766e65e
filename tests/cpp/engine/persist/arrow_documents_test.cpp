// The engine's Arrow conversion outside bulk mode (record_batches_to_documents), on arrays built
// in memory: the raw element reads over sliced and nested arrays (where a wrong offset reads out
// of bounds), the choice of columns and the text forms of cells.
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "base/json_number.h"
#include "engine/persist/arrow_batch.h"

namespace nyvalo::engine::arrow_batch {
namespace {

using index::IngestDoc;
using base::json::plain_f32_text;

// Routes every test through the conversion used outside bulk mode, returning either the documents
// or the error whose message the tests compare.
Result<std::vector<IngestDoc>> ingest_pytable(const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches) {
  return record_batches_to_documents(batches);
}

// Appends all values and finishes the array; EXPECT_TRUE is used because ASSERT_* cannot return
// from a function that yields a value, and ValueOrDie aborts if Finish fails.
template <class Builder, class T>
std::shared_ptr<arrow::Array> build(const std::vector<T>& values) {
  Builder builder;
  EXPECT_TRUE(builder.AppendValues(values).ok());
  return builder.Finish().ValueOrDie();
}

std::shared_ptr<arrow::Array> strings(const std::vector<std::string>& values) {
  return build<arrow::StringBuilder>(values);
}

std::shared_ptr<arrow::RecordBatch> batch_of(
    std::vector<std::pair<std::string, std::shared_ptr<arrow::Array>>> columns) {
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (auto& [name, array] : columns) {
    fields.push_back(arrow::field(name, array->type()));
    arrays.push_back(array);
  }
  // The row count comes from the first column, so callers pass columns of equal length.
  return arrow::RecordBatch::Make(arrow::schema(fields), arrays.front()->length(), arrays);
}

// Collects each document's optional vector so a whole result compares in one EXPECT_EQ.
std::vector<std::optional<std::vector<float>>> vectors(const std::vector<IngestDoc>& docs) {
  std::vector<std::optional<std::vector<float>>> out;
  for (const IngestDoc& doc : docs) out.push_back(doc.vector);
  return out;
}

using Vectors = std::vector<std::optional<std::vector<float>>>;

TEST(ArrowIngest, ListColumnsReadEachRowsOwnSliceOfTheirValues) {
  auto values = build<arrow::DoubleBuilder>(std::vector<double>{0, 1, 2, 3, 4, 5, 6});
  // Offsets 0,1,3,4,7 give the lists [0], [1,2], [3], [4,5,6]; Slice(1, 3) drops the first, so the
  // reader must add the array's offset of 1 before reading offsets, or row 0 comes out as [0].
  auto offsets = build<arrow::Int32Builder>(std::vector<int32_t>{0, 1, 3, 4, 7});
  auto list = arrow::ListArray::FromArrays(*offsets, *values).ValueOrDie()->Slice(1, 3);
  auto docs = ingest_pytable({batch_of({{"text", strings({"a", "b", "c"})}, {"vector", list}})});
  ASSERT_TRUE(docs.has_value()) << docs.error().message;
  EXPECT_EQ(vectors(*docs), (Vectors{std::vector<float>{1, 2}, std::vector<float>{3},
                                     std::vector<float>{4, 5, 6}}));
}

TEST(ArrowIngest, FixedSizeAndLargeListsOverSlicedChildren) {
  // The child slice drops the 9, leaving 1,2,3,4 at child offset 1; fixed lists of two are [1,2]
  // and [3,4], and Slice(1, 1) keeps [3,4], so both the list offset and the child offset have to
  // be applied; "embedding" is read as the vector column too.
  auto child = build<arrow::FloatBuilder>(std::vector<float>{9, 1, 2, 3, 4})->Slice(1, 4);
  auto fixed = arrow::FixedSizeListArray::FromArrays(child, 2).ValueOrDie()->Slice(1, 1);
  auto docs = ingest_pytable({batch_of({{"text", strings({"a"})}, {"embedding", fixed}})});
  ASSERT_TRUE(docs.has_value());
  EXPECT_EQ(vectors(*docs), (Vectors{std::vector<float>{3, 4}}));

  // Large offsets 0,2,4 count from the sliced child's own start, so the rows are [1,2] and [3,4],
  // not [9,1] and [2,3].
  auto large_offsets = build<arrow::Int64Builder>(std::vector<int64_t>{0, 2, 4});
  auto large = arrow::LargeListArray::FromArrays(*large_offsets, *child).ValueOrDie();
  docs = ingest_pytable({batch_of({{"text", strings({"a", "b"})}, {"vector", large}})});
  ASSERT_TRUE(docs.has_value());
  EXPECT_EQ(vectors(*docs), (Vectors{std::vector<float>{1, 2}, std::vector<float>{3, 4}}));
}

TEST(ArrowIngest, FloatsFromArrayByElementType) {
  // 16777217 is 2^24 + 1, which a float cannot hold, so it rounds to 16777216; Int64, Int32,
  // Double and HalfFloat convert, while Int16 and strings give nullopt.
  EXPECT_EQ(floats_from_array(*build<arrow::Int64Builder>(std::vector<int64_t>{16777217, -2})),
            (std::vector<float>{16777216.0f, -2.0f}));
  EXPECT_EQ(floats_from_array(*build<arrow::Int32Builder>(std::vector<int32_t>{7})),
            (std::vector<float>{7.0f}));
  EXPECT_EQ(floats_from_array(*build<arrow::DoubleBuilder>(std::vector<double>{0.1})),
            (std::vector<float>{0.1f}));
  arrow::HalfFloatBuilder half;
  ASSERT_TRUE(half.AppendValues(std::vector<uint16_t>{0x3800, 0xC000}).ok());  // 0.5, -2
  EXPECT_EQ(floats_from_array(*half.Finish().ValueOrDie()), (std::vector<float>{0.5f, -2.0f}));
  EXPECT_EQ(floats_from_array(*build<arrow::Int16Builder>(std::vector<int16_t>{1})), std::nullopt);
  EXPECT_EQ(floats_from_array(*strings({"1"})), std::nullopt);
}

// No column is named "text", so the Utf8 column "body" supplies the text and still shows up among
// the metadata cells.
TEST(ArrowIngest, ColumnRolesAndCellTexts) {
  auto ids = build<arrow::Int64Builder>(std::vector<int64_t>{5, 6});
  auto body = strings({"x", ""});
  auto f32 = build<arrow::FloatBuilder>(std::vector<float>{0.1f, 2.0f});
  auto u64 = build<arrow::UInt64Builder>(std::vector<uint64_t>{UINT64_MAX, 0});
  auto docs = ingest_pytable({batch_of({{"id", ids}, {"body", body}, {"f", f32}, {"u", u64}})});
  ASSERT_TRUE(docs.has_value());
  // The second row's text is "", so only the first row becomes a document.
  ASSERT_EQ(docs->size(), 1u);  // the empty text is skipped
  EXPECT_EQ((*docs)[0].text, "x");
  using Meta = std::map<std::string, std::string>;
  // Outside bulk ingest the "id" column is a metadata field, as a dict's "id" key is.
  EXPECT_EQ(Meta((*docs)[0].metadata.begin(), (*docs)[0].metadata.end()),
            (Meta{{"id", "5"}, {"body", "x"}, {"f", "0.1"}, {"u", "18446744073709551615"}}));
}

// Batches of many rows are converted in blocks: every kept row gets its own cells, in row order,
// across batches, with the empty texts skipped wherever they fall.
TEST(ArrowIngest, LargeBatchesKeepRowOrder) {
  std::vector<std::string> texts;
  std::vector<int64_t> numbers;
  // Rows 7, 1007, …, 8007 are empty, which makes 9 of the 9000 rows skipped.
  for (int64_t r = 0; r < 9000; ++r) {
    texts.push_back(r % 1000 == 7 ? "" : "t" + std::to_string(r));
    numbers.push_back(r * 3);
  }
  const auto batch = batch_of({{"text", strings(texts)}, {"n", build<arrow::Int64Builder>(numbers)}});
  // The second batch has only a "text" column, so its single document carries no metadata; a
  // column named "text" never becomes a metadata cell.
  auto docs = ingest_pytable({batch, batch_of({{"text", strings({"last"})}})});
  ASSERT_TRUE(docs.has_value());
  // 9000 rows minus 9 empty ones, plus the one row of the second batch, gives 8992.
  ASSERT_EQ(docs->size(), 9000u - 9u + 1u);
  size_t k = 0;
  for (int64_t r = 0; r < 9000; ++r) {
    if (r % 1000 == 7) continue;
    ASSERT_EQ((*docs)[k].text, "t" + std::to_string(r));
    ASSERT_EQ((*docs)[k].metadata.at("n"), std::to_string(r * 3));
    ++k;
  }
  EXPECT_EQ(docs->back().text, "last");
  EXPECT_TRUE(docs->back().metadata.empty());
}

TEST(ArrowIngest, Failures) {
  auto ints = build<arrow::Int64Builder>(std::vector<int64_t>{1});
  // With no Utf8 column at all, the whole batch is refused.
  EXPECT_EQ(ingest_pytable({batch_of({{"n", ints}})}).error().message,
            "Arrow batch requires a Utf8 text column");
  // A "text" column that is not Utf8 reports missing text at the first row instead of the column
  // error.
  EXPECT_EQ(ingest_pytable({batch_of({{"text", ints}})}).error().message, "missing text at row 0");
  arrow::StringBuilder with_null;
  ASSERT_TRUE(with_null.Append("a").ok());
  ASSERT_TRUE(with_null.AppendNull().ok());
  // A null text fails the call, unlike an empty text, which is skipped.
  EXPECT_EQ(ingest_pytable({batch_of({{"text", with_null.Finish().ValueOrDie()}})}).error().message,
            "missing text at row 1");
  // A batch without rows is skipped before any column is looked at.
  auto empty = build<arrow::Int64Builder>(std::vector<int64_t>{});
  EXPECT_EQ(ingest_pytable({batch_of({{"n", empty}})})->size(), 0u);
}

TEST(ArrowIngest, PlainF32Text) {
  // Output never uses an exponent, so 1.5e-7 and 1e20 are written out in full with the shortest
  // digits that round-trip; -0 keeps its sign, and NaN and the infinities get fixed spellings.
  const std::pair<float, const char*> cases[] = {
      {2.0f, "2"},   {0.1f, "0.1"},        {-0.0f, "-0"},  {1.5e-7f, "0.00000015"},
      {1e20f, "100000000000000000000"},    {3.4028235e38f, "340282350000000000000000000000000000000"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(plain_f32_text(value), text) << text;
}

}  // namespace
}  // namespace nyvalo::engine::arrow_batch
