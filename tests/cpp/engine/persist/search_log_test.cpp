/*
 * Checks a table's search log of provenance records: append_search_log adds records, and
 * read_search_log returns the newest ones, up to a limit, oldest first. Several tests write raw
 * log text to show that damaged, torn or oversized lines each cost only themselves. Appends rely
 * on the table directory already existing.
 */
#include "engine/persist/search_log.h"

#include <gtest/gtest.h>

#include "base/text_format.h"
#include "core/provenance_json.h"
#include "core/record_json.h"
#include "engine/persist/engine_test_util.h"
#include "engine/index_build/paths.h"

namespace nyvalo::engine::persist {
namespace {

class SearchLog : public testing::RootDir {};

// A minimal record whose query "q<n>" lets each test tell records apart by number.
core::ProvenanceRecord record(int n) {
  core::ProvenanceRecord r;
  r.query = base::format_text("q{}", n);
  r.final_ids = {static_cast<uint64_t>(n)};
  return r;
}

TEST_F(SearchLog, KeepsTheLastRecordsOldestFirst) {
  std::filesystem::create_directories(root_ / "t");
  // The table directory is created first because an append into a missing one writes nothing.
  for (int i = 1; i <= 120; ++i) append_search_log(root_, "t", record(i));
  auto last = read_search_log(root_, "t", 50);
  ASSERT_TRUE(last) << last.error().message;
  ASSERT_EQ(last->size(), 50u);
  // After 120 appends with a limit of 50, the result is q71 through q120 in file order.
  EXPECT_EQ(last->front().query, "q71");
  EXPECT_EQ(last->back().query, "q120");
  EXPECT_EQ(read_search_log(root_, "t", 500).value().size(), 120u);
  // A limit of 0 and a table with no log both give an empty list, not an error.
  EXPECT_TRUE(read_search_log(root_, "t", 0).value().empty());
  EXPECT_TRUE(read_search_log(root_, "missing", 5).value().empty());
}

TEST_F(SearchLog, DamagedLinesCostOnlyThemselves) {
  const std::string good = core::to_compact_json(record(1));
  std::string text = good;
  // The lines are a good record, an empty line, the same record behind two invalid bytes, record 2
  // ending in CRLF, and a torn 10-byte prefix. Only the first record and the CRLF one survive.
  text += "\n\n\xff\xfe";
  text += good;
  text += "\n";
  text += core::to_compact_json(record(2));
  text += "\r\n";
  text.append(good, 0, 10);
  write(search_log_path(root_, "t"), text);
  auto records = read_search_log(root_, "t", 10);
  ASSERT_TRUE(records) << records.error().message;
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[1].query, "q2");
}

TEST_F(SearchLog, LongLinesAcrossReadChunks) {
  std::filesystem::create_directories(root_ / "t");
  core::ProvenanceRecord big = record(7);
  // A 200000-byte query forces one line to span several of the reader's chunks, and it must come
  // back whole between its neighbours.
  big.query.assign(200000, 'x');
  append_search_log(root_, "t", record(1));
  append_search_log(root_, "t", big);
  append_search_log(root_, "t", record(2));
  auto records = read_search_log(root_, "t", 3);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ((*records)[1].query.size(), 200000u);
  EXPECT_EQ((*records)[0].query, "q1");
}

// A record appended after a torn last line starts a line of its own: the torn line alone is lost.
TEST_F(SearchLog, AppendAfterATornLastLineStartsANewLine) {
  const std::string one = core::to_compact_json(record(1));
  struct Case {
    const char* name;
    std::string before;
    std::vector<std::string> queries;  // read back after appending q9
  };
  // In the last case q1 is kept, so the append starts its record on a fresh line instead of
  // joining it onto the unterminated one.
  const Case cases[] = {
      {"empty file", "", {"q9"}},
      {"whole lines", one + "\n", {"q1", "q9"}},
      {"torn after whole lines", one + "\n" + one.substr(0, 12), {"q1", "q9"}},
      {"only a torn line", one.substr(0, 12), {"q9"}},
      {"whole record without its line feed", one, {"q1", "q9"}},
  };
  for (const Case& c : cases) {
    // Each case starts from a clean table directory so earlier appends cannot leak into it.
    std::filesystem::remove_all(root_ / "t");
    write(search_log_path(root_, "t"), c.before);
    append_search_log(root_, "t", record(9));
    auto records = read_search_log(root_, "t", 10);
    ASSERT_TRUE(records) << c.name << ": " << records.error().message;
    std::vector<std::string> queries;
    for (const auto& r : *records) queries.push_back(r.query);
    EXPECT_EQ(queries, c.queries) << c.name;
  }
}

// A last line many read chunks long without a line feed (a torn giant record) is skipped and the
// records before it are found.
TEST_F(SearchLog, LongTornLastLine) {
  std::string text = core::to_compact_json(record(1)) + "\n" + core::to_compact_json(record(2)) + "\n";
  // A tail of 1 << 20 = 1048576 bytes with no line feed follows two whole records.
  text.append(std::string(1 << 20, 'x'));
  write(search_log_path(root_, "t"), text);
  auto records = read_search_log(root_, "t", 5);
  ASSERT_TRUE(records) << records.error().message;
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[1].query, "q2");
  // With a limit of 1 the answer is q2, so the torn tail does not use up the limit.
  records = read_search_log(root_, "t", 1);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].query, "q2");
}

TEST_F(SearchLog, AppendWithoutATableDirectoryCreatesNothing) {
  append_search_log(root_, "nowhere", record(1));
  EXPECT_FALSE(std::filesystem::exists(root_ / "nowhere"));
}

}  // namespace
}  // namespace nyvalo::engine::persist
