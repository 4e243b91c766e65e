/*
 * Checks how record_batch_to_columnar turns an Arrow record batch into ColumnarDoc rows, and how
 * check_declared_values vets a batch against declared column types. Small helpers build arrays
 * through Arrow builders, appending nullopt as null, and assemble a batch whose row count is the
 * first array's length. The tests cover which column gives the text, how cells print as metadata,
 * how ids are taken, assigned or refused, which list columns give vectors, damaged arrays, and
 * large batches whose refusal must name the first bad value in column order, then row order.
 */
#include "engine/persist/arrow_batch.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "storage/columnar/declared_columns.h"

namespace nyvalo::engine::arrow_batch {
namespace {

using storage::columnar::ColumnarDoc;

// Appends each value, or a null for nullopt, to a default-constructed builder; a failed append
// fails the test, and ValueOrDie aborts if the array cannot be finished. Callers name T explicitly
// because it cannot be deduced from a braced list.
template <class Builder, class T>
std::shared_ptr<arrow::Array> array_of(std::vector<std::optional<T>> values, Builder builder = Builder()) {
  for (const auto& v : values) {
    if (v) {
      EXPECT_TRUE(builder.Append(*v).ok());
    } else {
      EXPECT_TRUE(builder.AppendNull().ok());
    }
  }
  return builder.Finish().ValueOrDie();
}

std::shared_ptr<arrow::Array> strings(std::vector<std::optional<std::string>> values) {
  return array_of<arrow::StringBuilder>(std::move(values));
}

// Field types come from the arrays themselves and the batch length from the first array, so every
// array passed in needs that same length.
std::shared_ptr<arrow::RecordBatch> batch_of(std::vector<std::pair<std::string, std::shared_ptr<arrow::Array>>> cols) {
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (auto& [name, array] : cols) {
    fields.push_back(arrow::field(name, array->type()));
    arrays.push_back(array);
  }
  return arrow::RecordBatch::Make(arrow::schema(fields), arrays.front()->length(), arrays);
}

std::vector<uint64_t> ids_of(const std::vector<ColumnarDoc>& docs) {
  std::vector<uint64_t> ids;
  for (const auto& d : docs) ids.push_back(d.id);
  return ids;
}

TEST(ArrowBatch, RolesAndMetadataCells) {
  auto batch = batch_of({{"body", strings({"hello", "world"})},
                         {"author", strings({"ann", std::nullopt})},
                         {"score", array_of<arrow::DoubleBuilder, double>({2.5, 3.0})},
                         {"small", array_of<arrow::FloatBuilder, float>({0.1f, -1.0f})},
                         {"n", array_of<arrow::Int64Builder, int64_t>({-4, 5})},
                         {"flag", array_of<arrow::BooleanBuilder, bool>({true, false})}});
  // The "body" column gives the text and also stays in the metadata; the start id 100 goes to the
  // first row.
  auto docs = record_batch_to_columnar(*batch, 100);
  ASSERT_TRUE(docs) << docs.error().message;
  ASSERT_EQ(docs->size(), 2u);
  const ColumnarDoc& first = (*docs)[0];
  EXPECT_EQ(first.id, 100u);
  EXPECT_EQ(first.text, "hello");
  EXPECT_EQ(first.metadata.at("body"), "hello");
  EXPECT_EQ(first.metadata.at("author"), "ann");
  // Numbers print in their shortest form: the double 3.0 becomes "3", and the float 0.1f prints
  // "0.1" rather than the digits of its widened double.
  EXPECT_EQ(first.metadata.at("score"), "2.5");
  EXPECT_EQ(first.metadata.at("small"), "0.1");
  EXPECT_EQ(first.metadata.at("n"), "-4");
  EXPECT_EQ(first.metadata.at("flag"), "1");  // as a dict document's True
  EXPECT_EQ((*docs)[1].metadata.at("flag"), "0");
  EXPECT_EQ((*docs)[1].metadata.at("score"), "3");
  // A null cell leaves its key out of the metadata instead of storing an empty value.
  EXPECT_FALSE((*docs)[1].metadata.contains("author"));
}

constexpr uint64_t kLastId = std::numeric_limits<uint64_t>::max();

TEST(ArrowBatch, TextAndIdRules) {
  // Without a Utf8 text column the batch is refused; a "text" column of another type, or a null
  // text, is reported as missing text at its row.
  EXPECT_EQ(record_batch_to_columnar(*batch_of({{"n", array_of<arrow::Int64Builder, int64_t>({1})}}), 0).error().message,
            "Arrow batch requires a Utf8 text column");
  EXPECT_EQ(record_batch_to_columnar(*batch_of({{"text", array_of<arrow::Int64Builder, int64_t>({1})}}), 0).error().message,
            "missing text at row 0");
  EXPECT_EQ(record_batch_to_columnar(*batch_of({{"text", strings({"a", std::nullopt})}}), 0).error().message,
            "missing text at row 1");
  // An empty text skips its row without using an id: "a" takes 100 and "b" takes 101.
  EXPECT_EQ(ids_of(record_batch_to_columnar(*batch_of({{"text", strings({"a", "", "b"})}}), 100).value()),
            (std::vector<uint64_t>{100, 101}));
  // The null id takes the running id after the explicit 50, so 51, while 7 is taken as given even
  // though it is smaller.
  EXPECT_EQ(ids_of(record_batch_to_columnar(
                       *batch_of({{"text", strings({"a", "b", "c"})},
                                  {"id", array_of<arrow::UInt64Builder, uint64_t>({50, std::nullopt, 7})}}),
                       10)
                       .value()),
            (std::vector<uint64_t>{50, 51, 7}));
  // Id strings are parsed with a leading + allowed; "-" and "x" instead take the running ids 14
  // and 15, after 13.
  EXPECT_EQ(ids_of(record_batch_to_columnar(*batch_of({{"text", strings({"a", "b", "c", "d"})},
                                                       {"id", strings({"12", "+13", "-", "x"})}}),
                                            0)
                       .value()),
            (std::vector<uint64_t>{12, 13, 14, 15}));
  // kLastId - 2 is accepted, while kLastId - 1 is refused below.
  EXPECT_EQ(ids_of(record_batch_to_columnar(
                       *batch_of({{"text", strings({"a"})},
                                  {"id", array_of<arrow::UInt64Builder, uint64_t>({kLastId - 2})}}),
                       0)
                       .value()),
            (std::vector<uint64_t>{kLastId - 2}));
}

// Ids no document may carry fail the whole batch, named with their row.
TEST(ArrowBatch, NegativeIdsAndTheEndMarkerAreRefused) {
  // Each pair is an id column and its exact message: negatives are refused whether stored as
  // integers or strings, as are ids at or above the end marker and a string too large for 64 bits.
  // kLastId - 1 is refused as leaving no id for the next document, even though row 1 here brings
  // its own id.
  const std::pair<std::shared_ptr<arrow::Array>, std::string> cases[] = {
      {array_of<arrow::Int64Builder, int64_t>({4, -1}), "Arrow batch id -1 at row 1 is negative"},
      {array_of<arrow::Int64Builder, int64_t>({std::numeric_limits<int64_t>::min(), 1}),
       "Arrow batch id -9223372036854775808 at row 0 is negative"},
      {strings({"3", "-7"}), "Arrow batch id -7 at row 1 is negative"},
      {array_of<arrow::UInt64Builder, uint64_t>({1, kLastId}),
       "Arrow batch id 18446744073709551615 at row 1 is at or above the end marker 18446744073709551615"},
      {strings({"18446744073709551615", "1"}),
       "Arrow batch id 18446744073709551615 at row 0 is at or above the end marker 18446744073709551615"},
      {strings({"+99999999999999999999", "1"}),
       "Arrow batch id +99999999999999999999 at row 0 is at or above the end marker 18446744073709551615"},
      {strings({"1", "-18446744073709551616"}), "Arrow batch id -18446744073709551616 at row 1 is negative"},
      {array_of<arrow::UInt64Builder, uint64_t>({kLastId - 1, 1}),
       "Arrow batch id 18446744073709551614 at row 0 leaves no id for the next document below the end marker "
       "18446744073709551615"},
  };
  for (const auto& [ids, message] : cases) {
    // Two text rows, so a bad id can sit at row 0 or row 1, and the row named in the message must
    // match.
    auto converted = record_batch_to_columnar(*batch_of({{"text", strings({"a", "b"})}, {"id", ids}}), 0);
    ASSERT_FALSE(converted) << message;
    EXPECT_EQ(converted.error().message, message);
  }
  // A row that would take the running id once it has reached the end marker.
  auto running = record_batch_to_columnar(*batch_of({{"text", strings({"a", "b"})},
                                                     {"id", array_of<arrow::UInt64Builder, uint64_t>({5, std::nullopt})}}),
                                          kLastId);
  // Starting at kLastId, row 1's null id would take the running id; the explicit 5 at row 0 does
  // not bring that id back below the end marker.
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error().message, "document ids exhausted at row 1");
}

TEST(ArrowBatch, AnEmptyBatchYieldsNothing) {
  // A batch with no rows yields no documents even without a text column, which a one-row batch of
  // the same schema is refused for.
  EXPECT_TRUE(record_batch_to_columnar(*batch_of({{"n", array_of<arrow::Int64Builder, int64_t>({})}}), 0).value().empty());
}

// Builds a list column whose elements are float32, float64 or, for any other type, int32; each
// double is cast to the element type, and a nullopt row becomes a null list.
std::shared_ptr<arrow::Array> float_lists(const std::shared_ptr<arrow::DataType>& value_type,
                                          std::vector<std::optional<std::vector<double>>> rows) {
  auto values = arrow::MakeBuilder(value_type).ValueOrDie();
  arrow::ListBuilder builder(arrow::default_memory_pool(), std::move(values));
  for (const auto& row : rows) {
    if (!row) {
      EXPECT_TRUE(builder.AppendNull().ok());
      continue;
    }
    EXPECT_TRUE(builder.Append().ok());
    for (double v : *row) {
      auto* child = builder.value_builder();
      if (value_type->id() == arrow::Type::FLOAT) {
        EXPECT_TRUE(static_cast<arrow::FloatBuilder*>(child)->Append(static_cast<float>(v)).ok());
      } else if (value_type->id() == arrow::Type::DOUBLE) {
        EXPECT_TRUE(static_cast<arrow::DoubleBuilder*>(child)->Append(v).ok());
      } else {
        EXPECT_TRUE(static_cast<arrow::Int32Builder*>(child)->Append(static_cast<int32_t>(v)).ok());
      }
    }
  }
  return builder.Finish().ValueOrDie();
}

TEST(ArrowBatch, Vectors) {
  auto both = record_batch_to_columnar(
      *batch_of({{"text", strings({"a"})},
                 {"embedding", float_lists(arrow::float32(), {std::vector<double>{1, 2}})},
                 {"vector", float_lists(arrow::float32(), {std::vector<double>{9}})}}),
      0);
  // With both "embedding" and "vector" present, the batch is refused instead of keeping one of
  // them.
  ASSERT_FALSE(both);  // the "vector" column would be dropped
  EXPECT_EQ(both.error().message,
            "Arrow column 'vector' is not taken beside the column 'embedding': a batch gives one vector column");
  // Lists may differ in length from row to row, and a null list leaves the document without an
  // embedding.
  auto docs = record_batch_to_columnar(
      *batch_of({{"text", strings({"a", "b", "c"})},
                 {"embedding", float_lists(arrow::float32(), {std::vector<double>{1, 2}, std::vector<double>{3, 4, 5},
                                                               std::nullopt})}}),
      0);
  ASSERT_TRUE(docs) << docs.error().message;
  EXPECT_EQ((*docs)[0].embedding, (std::vector<float>{1, 2}));
  EXPECT_EQ((*docs)[1].embedding, (std::vector<float>{3, 4, 5}));
  EXPECT_FALSE((*docs)[2].embedding);
  EXPECT_FALSE((*docs)[0].metadata.contains("vector"));

  // "vector" alone also serves as the vector column, and float64 elements are narrowed to float.
  auto doubles = record_batch_to_columnar(
      *batch_of({{"text", strings({"a"})}, {"vector", float_lists(arrow::float64(), {std::vector<double>{0.1, 2}})}}), 0);
  ASSERT_TRUE(doubles) << doubles.error().message;
  EXPECT_EQ((*doubles)[0].embedding, (std::vector<float>{0.1f, 2.0f}));

  // Integer lists are taken as outside bulk mode (the nearest floats); other element types are refused.
  auto ints = record_batch_to_columnar(
      *batch_of({{"text", strings({"a"})}, {"embedding", float_lists(arrow::int32(), {std::vector<double>{1, -2}})}}),
      0);
  ASSERT_TRUE(ints) << ints.error().message;
  EXPECT_EQ((*ints)[0].embedding, (std::vector<float>{1, -2}));
  // An int16 list is refused, with its type printed in Arrow's own form in the message.
  arrow::ListBuilder shorts(arrow::default_memory_pool(), std::make_shared<arrow::Int16Builder>());
  ASSERT_TRUE(shorts.Append().ok());
  ASSERT_TRUE(static_cast<arrow::Int16Builder*>(shorts.value_builder())->Append(1).ok());
  auto refused =
      record_batch_to_columnar(*batch_of({{"text", strings({"a"})}, {"embedding", shorts.Finish().ValueOrDie()}}), 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "unsupported vector column type list<item: int16>");

  arrow::FixedSizeListBuilder fixed(arrow::default_memory_pool(), std::make_shared<arrow::FloatBuilder>(), 3);
  ASSERT_TRUE(fixed.Append().ok());
  ASSERT_TRUE(static_cast<arrow::FloatBuilder*>(fixed.value_builder())->AppendValues({1.f, 2.f, 3.f}).ok());
  auto fixed_docs =
      record_batch_to_columnar(*batch_of({{"text", strings({"a"})}, {"embedding", fixed.Finish().ValueOrDie()}}), 0);
  ASSERT_TRUE(fixed_docs) << fixed_docs.error().message;
  EXPECT_EQ((*fixed_docs)[0].embedding, (std::vector<float>{1, 2, 3}));
}

TEST(ArrowBatch, DamagedArraysAreRefusedBeforeAnyValueIsRead) {
  // Offsets that run past the data buffer.
  auto offsets = arrow::Buffer::FromVector(std::vector<int32_t>{0, 1, 1000});
  auto data = arrow::Buffer::FromString("ab");
  // Built straight from raw buffers, the array gets none of a builder's checks, so the refusal,
  // with some message, must come from the conversion itself.
  auto damaged = std::make_shared<arrow::StringArray>(2, offsets, data);
  auto result = record_batch_to_columnar(*batch_of({{"text", damaged}}), 0);
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().message.empty());
  auto bad_utf8 = std::make_shared<arrow::StringArray>(1, arrow::Buffer::FromVector(std::vector<int32_t>{0, 2}),
                                                       arrow::Buffer::FromString("\xff\xfe"));
  EXPECT_FALSE(record_batch_to_columnar(*batch_of({{"text", bad_utf8}}), 0));
}

// Batches of many rows are converted and checked in blocks; every row still gets its own cells
// and the refusal named is the first in column order, then row order.
TEST(ArrowBatch, LargeBatchesKeepRowOrderAndTheFirstRefusal) {
  constexpr int kRows = 10000;
  std::vector<std::optional<std::string>> texts;
  std::vector<std::optional<std::string>> qty;
  std::vector<std::optional<std::string>> day;
  for (int i = 0; i < kRows; ++i) {
    texts.push_back(i == 6000 ? "" : "t" + std::to_string(i));  // an empty text is not checked
    qty.push_back(std::to_string(i));
    day.push_back("2024-01-02");
  }
  auto docs = record_batch_to_columnar(*batch_of({{"text", strings(texts)}, {"qty", strings(qty)}}), 0);
  ASSERT_TRUE(docs) << docs.error().message;
  ASSERT_EQ(docs->size(), static_cast<size_t>(kRows - 1));
  for (size_t k = 0; k < docs->size(); ++k) {
    // Row 6000 has an empty text and yields no document, so document k holds row k below 6000 and
    // row k + 1 from there: document 6000 is "t6001".
    const int row = k < 6000 ? static_cast<int>(k) : static_cast<int>(k) + 1;
    ASSERT_EQ((*docs)[k].text, "t" + std::to_string(row));
    ASSERT_EQ((*docs)[k].metadata.at("qty"), std::to_string(row));
  }

  // qty must read as INT and day as DATE; every unaltered value, "0" to "9999" and "2024-01-02",
  // passes.
  const storage::columnar::DeclaredColumns declared(std::vector<storage::columnar::ColumnTypeEntry>{
      {"qty", core::ColumnTypeSpec::parse("INT")}, {"day", core::ColumnTypeSpec::parse("DATE")}});
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> bad_qty;
    std::vector<std::pair<int, std::string>> bad_day;
    std::string expected;  // empty: accepted
  };
  // Each case gives bad values by row and the value the message must name: among bad qty values
  // the lower row wins whatever the listing order, a bad value in empty-text row 6000 is never
  // read, and a bad qty at row 8000 beats a bad day at row 1 because qty comes first.
  const Case cases[] = {
      {"all valid", {}, {}, ""},
      {"later block's refusal is not the first", {{9000, "late"}, {5000, "early"}}, {}, "early"},
      {"a refusal in an empty-text row is not read", {{6000, "skipped"}, {9999, "last"}}, {}, "last"},
      {"the earlier column wins over an earlier row", {{8000, "col1"}}, {{1, "col2"}}, "col1"},
  };
  for (const Case& c : cases) {
    // Fresh copies of the valid columns, so one case's bad values do not leak into the next.
    auto q = qty;
    auto d = day;
    for (const auto& [row, value] : c.bad_qty) q[row] = value;
    for (const auto& [row, value] : c.bad_day) d[row] = value;
    const Status checked =
        check_declared_values(*batch_of({{"text", strings(texts)}, {"qty", strings(q)}, {"day", strings(d)}}), declared);
    if (c.expected.empty()) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error().message;
    } else {
      ASSERT_FALSE(checked) << c.name;
      // Only the quoted bad value is looked for in the message, not its exact wording.
      EXPECT_NE(checked.error().message.find("'" + c.expected + "'"), std::string::npos) << c.name << ": " << checked.error().message;
    }
  }
}

}  // namespace
}  // namespace nyvalo::engine::arrow_batch
