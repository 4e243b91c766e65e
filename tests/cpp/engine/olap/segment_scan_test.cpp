// The projected segment scan answers the values a full scan of the same file reads, typed cells,
// values kept in metadata_json and missing fields alike, and skips deleted ids.
#include "engine/olap/segment_scan.h"

#include <gtest/gtest.h>

#include "base/text_format.h"
#include <unistd.h>

#include <filesystem>
#include <map>

#include "storage/columnar/scan.h"
#include "index/table_columns.h"
#include "storage/columnar/writer.h"
#include "base/scratch_dir.h"

namespace nyvalo::engine::olap {
namespace {

using core::ColumnType;
namespace columnar = storage::columnar;

// Each test reads a segment written from known documents and checks scan_segment_projected against
// the reader's full scan; both helpers flatten their output to the same Rows shape, an id plus one
// optional string per asked column, so results compare with ==.
class ProjectedScan : public ::testing::Test {
 protected:
  void SetUp() override {
    // Declared types shared by the writer and both scans. The declared name is "Category" while
    // the documents say "category", yet the row-group test still expects "category" to be read
    // typed.
    types_ = {{"Category", {ColumnType::Text, std::nullopt}}, {"price", {ColumnType::Float, std::nullopt}},
              {"n", {ColumnType::Int, std::nullopt}},         {"d", {ColumnType::Date, std::nullopt}},
              {"flag", {ColumnType::Bool, std::nullopt}},     {"ts", {ColumnType::Timestamp, std::nullopt}}};
    std::vector<columnar::ColumnarDoc> docs;
    // The 40 documents cover each case per column: no category when i % 5 == 0; price "abc" when i
    // % 7 == 0, else an odd price when i % 4 == 1, else "i.25"; n only when i % 3 == 0, as "12x"
    // when i % 6 == 0; d "someday" when i % 4 == 0.
    for (uint64_t i = 0; i < 40; ++i) {
      columnar::MetadataMap m;
      if (i % 5 != 0) m["category"] = i % 2 ? "books" : "games";
      const char* odd_prices[] = {"1e20", "-0.0", "nan", "0.1", "1e-7", "-inf", "123456789012345.5", "5e-324"};
      m["price"] = i % 7 == 0 ? "abc" : i % 4 == 1 ? odd_prices[i / 4 % 8] : base::format_text("{}.25", i);
      if (i % 3 == 0) m["n"] = i % 6 == 0 ? "12x" : std::to_string(i);
      m["d"] = i % 4 == 0 ? "someday" : base::format_text("2024-01-{:02}", i % 28 + 1);
      m["flag"] = i % 2 ? "yes" : "0";
      m["ts"] = base::format_text("2024-02-01T10:00:0{}", i % 10);
      m["extra"] = base::format_text("x{}", i);
      // Ids run from 100 to 139, so deleting 101 and 139 leaves 38 rows.
      docs.push_back({i + 100, "t", m, std::nullopt});
    }
    path_ = dir_ / "seg_00001.parquet";
    ASSERT_TRUE(columnar::writer::write_segment(path_, docs, true, types_));
    // Kept so the row-group test can append documents and write them again.
    docs_ = std::move(docs);
  }

  using Rows = std::vector<std::pair<uint64_t, std::vector<std::optional<std::string>>>>;

  // Each view is copied into an owned string before the callback returns, and an empty Status lets
  // the scan go on; a failed scan fails the test, but its partial rows are still returned.
  Rows projected(const std::vector<std::string>& columns, const std::unordered_set<uint64_t>* deleted) {
    Rows rows;
    const Status status = scan_segment_projected(
        path_, types_, columns, deleted,
        [&](uint64_t id, std::span<const std::optional<std::string_view>> values) -> Status {
          std::vector<std::optional<std::string>> row;
          for (const auto& v : values) row.push_back(v ? std::optional<std::string>(std::string(*v)) : std::nullopt);
          rows.push_back({id, row});
          return {};
        });
    EXPECT_TRUE(status) << (status ? "" : status.error().message);
    return rows;
  }

  // The reference: each row's full map, with each asked column looked up by exact key and an
  // absent key giving nullopt; deleted ids are dropped here because this reader takes no deleted
  // set.
  Rows full(const std::vector<std::string>& columns, const std::unordered_set<uint64_t>* deleted) {
    Rows rows;
    EXPECT_TRUE(columnar::reader::scan_segment_id_metadata(path_, types_, [&](uint64_t id, const columnar::MetadataMap& m) {
      if (deleted && deleted->contains(id)) return;
      std::vector<std::optional<std::string>> row;
      for (const auto& c : columns) {
        const auto it = m.find(c);
        row.push_back(it == m.end() ? std::nullopt : std::optional<std::string>(it->second));
      }
      rows.push_back({id, row});
    }));
    return rows;
  }

  nyvalo::testing::ScratchDir scratch_{"nyvalo_proj"};
  std::filesystem::path dir_ = scratch_.path();
  std::filesystem::path path_;
  columnar::ColumnTypes types_;
  std::vector<columnar::ColumnarDoc> docs_;
};

TEST_F(ProjectedScan, SameValuesAsAFullScan) {
  const std::unordered_set<uint64_t> deleted = {101, 139};
  for (const std::vector<std::string>& columns :
       std::vector<std::vector<std::string>>{{"category", "price"},
                                             {"n", "d", "flag", "ts", "price"},
                                             {"price", "extra"},  // an undeclared column: whole scan
                                             {"missing"},
                                             {}}) {
    // Every list, including the empty one and one naming no stored column, must give the same 38
    // rows as the full scan, in the same order.
    const Rows a = projected(columns, &deleted);
    EXPECT_EQ(a, full(columns, &deleted));
    EXPECT_EQ(a.size(), 38u);
  }
  // The typed cells print as the reader prints them; a value the writer could not type is not
  // stored, for either scan.
  const Rows rows = projected({"price", "d", "n"}, nullptr);
  // Traced through SetUp: row 0 is i = 0, whose price "abc" and d "someday" were not typed and
  // read as missing; row 1 is i = 1 with price odd_prices[0] = "1e20", d "2024-01-02" and no n;
  // row 2 prices 2.25; row 3 has n "3".
  EXPECT_EQ(rows[2].second[0], "2.25");
  EXPECT_EQ(rows[1].second[0], "1e20");
  EXPECT_EQ(rows[0].second[0], std::nullopt);
  EXPECT_EQ(rows[1].second[1], "2024-01-02");
  EXPECT_EQ(rows[0].second[1], std::nullopt);
  EXPECT_EQ(rows[3].second[2], "3");
  EXPECT_EQ(rows[1].second[2], std::nullopt);
}

// Large floats print their shortest digits, as the reader prints them, not their exact binary
// expansion: a GROUP BY key must not depend on which scan read the row.
TEST_F(ProjectedScan, LargeFloatsPrintAsTheReaderPrintsThem) {
  // Each value must print as the full scan prints it; 9007199254740993 has no exact double, so
  // both give the nearest, 9007199254740992.
  const char* prices[] = {"1e23", "-1e23", "1.7976931348623157e308", "123456789012345680000", "9007199254740993",
                          "4503599627370497", "1e22"};
  std::vector<columnar::ColumnarDoc> docs;
  for (uint64_t i = 0; i < std::size(prices); ++i) docs.push_back({i + 1, "t", {{"price", prices[i]}}, std::nullopt});
  path_ = dir_ / "seg_00002.parquet";
  ASSERT_TRUE(columnar::writer::write_segment(path_, docs, true, types_));
  const Rows rows = projected({"price"}, nullptr);
  EXPECT_EQ(rows, full({"price"}, nullptr));
  ASSERT_EQ(rows.size(), std::size(prices));
  EXPECT_EQ(rows[0].second[0], "1e23");
  EXPECT_EQ(rows[1].second[0], "-1e23");
  EXPECT_EQ(rows[4].second[0], "9007199254740992");
}

// Read row group by row group, typed cells straight from their Parquet columns (text through its
// dictionary), the rows and values are those of the projected scan: odd numbers, unreadable
// values, missing fields and text that is not valid UTF-8 alike.
TEST_F(ProjectedScan, RowGroupReadsGiveTheProjectedScansValues) {
  // Sets the writer's row-group size to 7 for this test and back to 0 in the destructor, so the
  // setting is undone even when an ASSERT returns early.
  struct RowGroupRows {
    explicit RowGroupRows(int64_t rows) { columnar::writer::set_segment_row_group_rows(rows); }
    ~RowGroupRows() { columnar::writer::set_segment_row_group_rows(0); }
  } small(7);
  // Two more documents whose category bytes are not valid UTF-8 bring the count to 42, six groups
  // of 7.
  docs_.push_back({500, "t", {{"category", "bad\xff"}, {"extra", "y"}}, std::nullopt});
  docs_.push_back({501, "t", {{"category", "bad\xfe"}}, std::nullopt});
  path_ = dir_ / "seg_00003.parquet";
  ASSERT_TRUE(columnar::writer::write_segment(path_, docs_, false, types_));
  const auto layout = read_segment_layout(path_, types_);
  ASSERT_TRUE(layout) << layout.error().message;
  ASSERT_EQ(layout->groups.size(), 6u);  // 42 rows in groups of 7
  // All six declared columns, one column asked twice, and no columns; each list must be readable
  // straight from the typed columns.
  for (const std::vector<std::string>& columns :
       std::vector<std::vector<std::string>>{{"category", "price", "n", "d", "flag", "ts"}, {"price", "price"}, {}}) {
    ASSERT_TRUE(layout->reads_typed(columns));
    // Group by group, and every group in one read.
    const auto rows_of = [&](std::span<const size_t> groups, Rows& rows) {
      index::SegmentColumns read;
      const Status status = read_row_group_columns(path_, types_, *layout, groups, columns, read);
      ASSERT_TRUE(status) << status.error().message;
      for (size_t r = 0; r < read.ids.size(); ++r) {
        std::vector<std::optional<std::string>> row;
        for (const std::string& c : columns) {
          const index::TextColumn& column = *read.columns.at(c);
          const uint32_t code = column.rows.at(r);
          row.push_back(code == 0 ? std::nullopt : std::optional<std::string>(column.value(code)));
        }
        rows.push_back({read.ids[r], row});
      }
    };
    Rows by_group;
    std::vector<size_t> all;
    for (size_t g = 0; g < layout->groups.size(); ++g) {
      const size_t one[] = {g};
      rows_of(one, by_group);
      all.push_back(g);
    }
    Rows whole;
    rows_of(all, whole);
    const Rows expected = projected(columns, nullptr);
    // The per-group reads and the single read of all groups must both match the projected scan
    // without deletions, id order included.
    EXPECT_EQ(by_group, expected);
    EXPECT_EQ(whole, expected);
  }
  EXPECT_FALSE(layout->reads_typed(std::vector<std::string>{"price", "extra"}));  // kept in metadata_json
}

// The visitor fails on its third call; the scan must stop there and return that error as it is,
// and a missing file must fail too.
TEST_F(ProjectedScan, VisitorErrorEndsTheScan) {
  int seen = 0;
  const Status status = scan_segment_projected(path_, types_, std::vector<std::string>{"price"}, nullptr,
                                               [&](uint64_t, std::span<const std::optional<std::string_view>>) -> Status {
                                                 return ++seen == 3 ? Status(Err("stop")) : Status{};
                                               });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "stop");
  EXPECT_EQ(seen, 3);
  EXPECT_FALSE(scan_segment_projected(dir_ / "none.parquet", types_, std::vector<std::string>{"price"}, nullptr,
                                      [](uint64_t, std::span<const std::optional<std::string_view>>) -> Status { return {}; }));
}

}  // namespace
}  // namespace nyvalo::engine::olap
