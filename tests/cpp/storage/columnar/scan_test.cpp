// Streaming scans over segment files: record batches, (id, text) rows and (id, metadata) rows.
#include "storage/columnar/scan.h"
#include "storage/columnar/segment_texts.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include "storage/columnar/segment_test_util.h"
#include "storage/columnar/writer.h"

namespace nyvalo::storage::columnar {
namespace {

using core::ColumnType;
using testing::col;
using testing::doc;

// Each test gets a fresh scratch directory from SegmentDir, so test files such as "s.parquet" can
// be reused across tests without clashing.
class SegmentScan : public testing::SegmentDir {};

TEST_F(SegmentScan, IterBatchesHonoursSizeAndEmptyFiles) {
  std::vector<ColumnarDoc> docs;
  for (uint64_t i = 0; i < 10; ++i) docs.push_back(doc(i, "t"));
  ASSERT_TRUE(writer::write_segment(path("ten.parquet"), docs, false, {}));
  // Collects the row count of every batch in order; next() returns an empty value at the end of
  // the file, and each item it yields is itself a result that must be checked before its batch is
  // read.
  auto count_batches = [&](const std::filesystem::path& p, uint64_t size) {
    std::vector<int64_t> sizes;
    auto it = reader::iter_segment_batches(p, size);
    EXPECT_TRUE(it);
    while (auto item = it->next()) {
      EXPECT_TRUE(*item);
      sizes.push_back((**item)->num_rows());
    }
    return sizes;
  };
  EXPECT_EQ(count_batches(path("ten.parquet"), 65536), (std::vector<int64_t>{10}));
  // Ten rows with a batch size of 4 come back as two full batches and a remainder of 2, so the
  // size is an upper bound per batch.
  EXPECT_EQ(count_batches(path("ten.parquet"), 4), (std::vector<int64_t>{4, 4, 2}));
  ASSERT_TRUE(writer::write_segment(path("zero.parquet"), {}, false, {}));
  // A segment written with no documents yields no batches at all, not a single zero-row batch.
  EXPECT_TRUE(count_batches(path("zero.parquet"), 1024).empty());
  // A missing file fails when the iterator is opened, with the path followed by the system error
  // text.
  EXPECT_EQ(reader::iter_segment_batches(path("missing.parquet"), 10).error().message,
            path("missing.parquet").string() + ": No such file or directory");
}

TEST_F(SegmentScan, TextRows) {
  ASSERT_TRUE(writer::write_segment(path("s.parquet"), std::vector<ColumnarDoc>{doc(3, "alpha"), doc(4, "beta")}, false, {}));
  auto it = reader::iter_segment_batches(path("s.parquet"), 1024);
  ASSERT_TRUE(it);
  auto batch = it->next();
  ASSERT_TRUE(batch && *batch);
  // Three dereferences unwrap the optional item, then the result, then the batch pointer.
  auto rows = reader::batch_to_text_rows(***batch);
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<std::pair<uint64_t, std::string>>{{3, "alpha"}, {4, "beta"}}));

  arrow::UInt64Builder ids;
  arrow::LargeStringBuilder texts;
  ASSERT_TRUE(ids.Append(1).ok());
  ASSERT_TRUE(texts.Append("x").ok());
  // This batch is built by hand because its text column is LargeUtf8; the conversion reports "text
  // type" for it instead of reading the rows.
  auto large = arrow::RecordBatch::Make(
      arrow::schema({arrow::field("id", arrow::uint64()), arrow::field("text", arrow::large_utf8())}), 1,
      {ids.Finish().ValueOrDie(), texts.Finish().ValueOrDie()});
  EXPECT_EQ(reader::batch_to_text_rows(*large).error().message, "text type");
}

TEST_F(SegmentScan, IdMetadataVisitsEveryRowInOrder) {
  // Only "price" is declared, as Int; "Color" stays undeclared metadata.
  ColumnTypes types = {col("price", ColumnType::Int)};
  std::vector<ColumnarDoc> docs;
  for (uint64_t i = 0; i < 2500; ++i) {
    docs.push_back(doc(i, "text", {{"price", std::to_string(i)}, {"Color", "red"}}, std::vector<float>{1.0f}));
  }
  ASSERT_TRUE(writer::write_segment(path("typed.parquet"), docs, false, types));

  // The scan runs once with the declared types and once with none, and both must give the same
  // metadata, so the typed layout is read from the file itself.
  for (const ColumnTypes& declared : {types, ColumnTypes{}}) {
    std::vector<uint64_t> seen;
    MetadataMap last;
    auto status = reader::scan_segment_id_metadata(path("typed.parquet"), declared,
                                                   [&](uint64_t id, const MetadataMap& metadata) {
                                                     seen.push_back(id);
                                                     last = metadata;
                                                   });
    ASSERT_TRUE(status) << status.error().message;
    ASSERT_EQ(seen.size(), 2500u);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    // The last visited row is id 2499; its Int price comes back as the string "2499", and the
    // undeclared key "Color" comes back as "color".
    EXPECT_EQ(last, (MetadataMap{{"price", "2499"}, {"color", "red"}}));
  }

  // This file is written without column types, and passing types to the scan does not change it:
  // the keys keep their original case, "Color" included.
  ASSERT_TRUE(writer::write_segment(path("legacy.parquet"), std::vector<ColumnarDoc>{doc(1, "t", {{"Color", "red"}, {"price", "42"}})}, false, {}));
  MetadataMap legacy;
  ASSERT_TRUE(reader::scan_segment_id_metadata(path("legacy.parquet"), types,
                                               [&](uint64_t, const MetadataMap& m) { legacy = m; }));
  EXPECT_EQ(legacy, (MetadataMap{{"Color", "red"}, {"price", "42"}}));
  // A missing file makes the scan return a failed status.
  EXPECT_FALSE(reader::scan_segment_id_metadata(path("missing.parquet"), {}, [](uint64_t, const MetadataMap&) {}));
}

TEST_F(SegmentScan, IdMetadataVisitorErrorEndsTheScan) {
  std::vector<ColumnarDoc> docs;
  for (uint64_t i = 0; i < 3000; ++i) docs.push_back(doc(i, "t", {{"n", std::to_string(i)}}));
  ASSERT_TRUE(writer::write_segment(path("s.parquet"), docs, false, {}));
  std::vector<uint64_t> seen;
  // This visitor returns a Status; an error from it ends the scan and becomes the scan's result.
  auto status = reader::scan_segment_id_metadata(path("s.parquet"), {}, [&](uint64_t id, const MetadataMap&) -> Status {
    seen.push_back(id);
    if (id == 1500) return Err("stop at 1500");
    return {};
  });
  EXPECT_EQ(status.error().message, "stop at 1500");
  // Ids 0 through 1500 are visited, which is 1501 calls.
  EXPECT_EQ(seen.size(), 1501u);  // nothing after the failing row, not even the rest of its batch
  seen.clear();
  // The same file with a visitor that never fails is read to the end, all 3000 rows.
  ASSERT_TRUE(reader::scan_segment_id_metadata(path("s.parquet"), {}, [&](uint64_t id, const MetadataMap&) -> Status {
    seen.push_back(id);
    return {};
  }));
  EXPECT_EQ(seen.size(), 3000u);
  // A read error still wins over a visitor that never fails.
  EXPECT_EQ(reader::scan_segment_id_metadata(path("missing.parquet"), {},
                                             [](uint64_t, const MetadataMap&) -> Status { return {}; })
                .error().message,
            path("missing.parquet").string() + ": No such file or directory");
}

TEST_F(SegmentScan, SegmentTextsAreEveryRowsIdAndTextInFileOrder) {
  // The ids are deliberately out of order, one text is empty, and the extra metadata and embedding
  // must not change the text rows.
  std::vector<ColumnarDoc> docs = {doc(7, "the quick brown fox"), doc(3, "quick quick dog", {{"k", "v"}}),
                                   doc(9, "", {}, std::vector<float>{1.0f})};
  ASSERT_TRUE(writer::write_segment(path("s.parquet"), docs, false, ColumnTypes{col("k", ColumnType::Text)}));
  auto rows = reader::read_segment_texts(path("s.parquet"));
  ASSERT_TRUE(rows) << rows.error().message;
  // Rows keep the order they have in the file (7, 3, 9) rather than being sorted by id.
  EXPECT_EQ(rows->ids, (std::vector<uint64_t>{7, 3, 9}));
  EXPECT_EQ(rows->texts, (std::vector<std::string_view>{"the quick brown fox", "quick quick dog", ""}));

  // A file whose text column is LargeUtf8.
  arrow::UInt64Builder ids;
  arrow::LargeStringBuilder texts;
  ASSERT_TRUE(ids.Append(1).ok());
  ASSERT_TRUE(texts.Append("x").ok());
  // write_plain is used because the segment writer would not produce a LargeUtf8 text column;
  // read_segment_texts rejects it with the same "text type" error as batch_to_text_rows.
  auto table = arrow::Table::Make(
      arrow::schema({arrow::field("id", arrow::uint64()), arrow::field("text", arrow::large_utf8())}),
      {ids.Finish().ValueOrDie(), texts.Finish().ValueOrDie()});
  testing::write_plain(path("large.parquet"), *table);
  EXPECT_EQ(reader::read_segment_texts(path("large.parquet")).error().message, "text type");
  // As with the batch iterator, a missing file is reported as the path followed by the system
  // error text.
  EXPECT_EQ(reader::read_segment_texts(path("missing.parquet")).error().message,
            path("missing.parquet").string() + ": No such file or directory");
}

}  // namespace
}  // namespace nyvalo::storage::columnar
