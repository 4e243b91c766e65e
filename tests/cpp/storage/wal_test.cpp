// The write-ahead logs: line forms, the reading rules, torn final lines (ignored on read, cut back
// by the next append), synchronisation, truncation and the checkpoint.
#include "storage/wal.h"

#include <gtest/gtest.h>

#include "base/text_format.h"
#include "storage/manifest.h"
#include "storage/storage_test_util.h"

namespace nyvalo::storage::wal {
namespace {

using testing::slurp;
using testing::spit;

// Test fixture over a fresh table folder. touch_segment writes a one-byte file into the manifest's
// segments folder, so a logged segment can be made to exist on disk.
class Wal : public testing::TableDir {
 protected:
  std::filesystem::path flush_log() const { return flush_log_path(root_, table_); }
  std::filesystem::path segments() const { return TableManifestFile::segments_dir(root_, table_); }
  void touch_segment(const std::string& name) const { spit(segments() / name, "x"); }
};

TEST_F(Wal, AppendWritesOneCompactLinePerRecordAndSkipsEmptyFlushes) {
  // A flush of zero documents writes nothing, not even the "wal" folder.
  ASSERT_TRUE(append_flush(root_, table_, "seg_00001.parquet", 0, 0, true));
  EXPECT_FALSE(std::filesystem::exists(table_dir() / "wal"));
  ASSERT_TRUE(append_flush(root_, table_, "seg_00001.parquet", 0, 3, true));
  ASSERT_TRUE(append_flush(root_, table_, "seg_00002.parquet", 3, 2, false));
  // Each record becomes one compact JSON line, with its fields in the order segment, since_id,
  // doc_count, and ends in "\n". The final boolean argument is not written to the line.
  EXPECT_EQ(slurp(flush_log()),
            "{\"segment\":\"seg_00001.parquet\",\"since_id\":0,\"doc_count\":3}\n"
            "{\"segment\":\"seg_00002.parquet\",\"since_id\":3,\"doc_count\":2}\n");
  auto records = read_flushes(root_, table_);
  ASSERT_TRUE(records) << records.error().message;
  EXPECT_EQ(*records, (std::vector<WalFlushRecord>{{"seg_00001.parquet", 0, 3}, {"seg_00002.parquet", 3, 2}}));

  const std::vector<std::string> none;
  const uint8_t one_tier[] = {1};
  // A compaction that removes and adds nothing is skipped like an empty flush, so no compaction
  // log appears.
  ASSERT_TRUE(append_compaction(root_, table_, none, none, one_tier));
  EXPECT_FALSE(std::filesystem::exists(compaction_log_path(root_, table_)));
  const std::vector<std::string> removed = {"seg_00001.parquet", "seg_00002.parquet"};
  const std::vector<std::string> added = {"seg_00003.parquet"};
  ASSERT_TRUE(append_compaction(root_, table_, removed, added, one_tier));
  EXPECT_EQ(slurp(compaction_log_path(root_, table_)),
            "{\"removed\":[\"seg_00001.parquet\",\"seg_00002.parquet\"],\"added\":[\"seg_00003.parquet\"],"
            "\"added_tiers\":[1]}\n");
  // Each record compares as removed, added, added_tiers, so the tiers read back must match the
  // bytes appended.
  EXPECT_EQ(*read_compactions(root_, table_),
            (std::vector<WalCompactionRecord>{{removed, added, {1}}}));
}

// Blank lines, whitespace-only lines, CRLF endings, unknown fields, any field order and the array
// form [segment, since_id, doc_count] are accepted. Missing or duplicate fields, a wrong length or
// type, trailing text and invalid UTF-8 are errors.
TEST_F(Wal, ReadingRules) {
  struct Case {
    std::string text;
    size_t records;       // when the read succeeds
    const char* error;    // prefix of the failure, empty when it succeeds
  };
  const std::string a = R"({"segment":"a","since_id":0,"doc_count":3})";
  const Case cases[] = {
      {a + "\n\n   \n" + a + "\n", 2, ""},
      {a + "\r\n" + R"({"doc_count":1,"since_id":2,"segment":"b","extra":[1]})" + "\n", 2, ""},
      {R"(["a",0,3])" "\n", 1, ""},
      {R"({"segment":"a","since_id":0})" "\n", 0, "missing field `doc_count` at line 1 column"},
      {R"({"segment":"a","segment":"b","since_id":0,"doc_count":1})" "\n", 0, "duplicate field `segment`"},
      {R"(["a",0])" "\n", 0, "invalid length 2, expected struct WalFlushRecord with 3 elements"},
      {"5\n", 0, "invalid type: integer `5`, expected struct WalFlushRecord"},
      {a + " x\n", 0, "trailing characters"},
      // A bad line before the last stays an error, also when the last one is good.
      {"{\"segment\"\n" + a + "\n", 0, "EOF while parsing"},
      {"\xff\n", 0, "stream did not contain valid UTF-8"},
      // A torn final line (no "\n", does not parse) is ignored; a complete one is kept.
      {a + "\n" + R"({"segment":"b","since_id":3,"doc_)", 1, ""},
      {a + "\n" + a, 2, ""},
      {a + "\n\xe2\x82", 1, ""},
  };
  // Each case overwrites the whole flush log before reading, so no case sees what an earlier one
  // left.
  for (const Case& c : cases) {
    spit(flush_log(), c.text);
    auto records = read_flushes(root_, table_);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(records) << c.text << ": " << records.error().message;
      EXPECT_EQ(records->size(), c.records) << c.text;
    } else {
      ASSERT_FALSE(records) << c.text;
      // The file and the line are named first.
      const std::string where = flush_log().string() + " line ";
      ASSERT_EQ(records.error().message.rfind(where, 0), 0u) << records.error().message;
      const size_t reason = records.error().message.find(": ", where.size());
      ASSERT_NE(reason, std::string::npos) << records.error().message;
      EXPECT_EQ(records.error().message.substr(reason + 2).rfind(c.error, 0), 0u) << c.text << ": " << records.error().message;
    }
  }
  // In the object form added_tiers may be left out and then reads as empty, while added may not be
  // left out.
  spit(compaction_log_path(root_, table_), R"({"removed":[],"added":["x"]})" "\n");
  EXPECT_EQ(read_compactions(root_, table_)->at(0).added_tiers.size(), 0u);
  spit(compaction_log_path(root_, table_), R"({"removed":[]})" "\n");
  const std::string where = compaction_log_path(root_, table_).string() + " line 1: ";
  EXPECT_EQ(read_compactions(root_, table_).error().message.rfind(where + "missing field `added`", 0), 0u);
}

// read_last_flush must agree with the last record a full read would give, whether the log is
// empty, ends in blank lines, lacks its final "\n", ends torn, or is far longer than what is read
// from its end.
TEST_F(Wal, LastFlushIsReadFromTheEndAsTheWholeLogWouldGiveIt) {
  EXPECT_EQ(read_last_flush(root_, table_).value(), std::nullopt);  // no log
  // line(n) names segment n, zero-padded to five digits, with since_id n. The doubled braces are
  // literal braces in the format text.
  auto line = [](int n) { return base::format_text(R"({{"segment":"seg_{:05}.parquet","since_id":{},"doc_count":1}})", n, n); };
  std::string long_log;
  for (int n = 1; n <= 3000; ++n) long_log += line(n) + "\n";  // well past the tail read
  struct Case {
    std::string text;
    const char* last;  // "" for none; nullptr when the read fails
  };
  const Case cases[] = {
      {"", ""},
      {"\n  \n", ""},
      {line(1) + "\n" + line(2) + "\n", "seg_00002.parquet"},
      {line(1) + "\n" + line(2) + "\n\n \n", "seg_00002.parquet"},
      {line(1) + "\n" + line(2), "seg_00002.parquet"},                  // complete, without "\n"
      {line(1) + "\n" + R"({"segment":"seg_0)", "seg_00001.parquet"},  // torn
      {long_log, "seg_03000.parquet"},
      {long_log + line(3001).substr(0, 20), "seg_03000.parquet"},
      {line(1) + "\n5\n", nullptr},
  };
  // Only the case whose last line is a complete "5" is expected to fail. Ended by "\n", that line
  // is not torn, so it is an error and not skipped.
  for (const Case& c : cases) {
    spit(flush_log(), c.text);
    auto last = read_last_flush(root_, table_);
    if (c.last == nullptr) {
      EXPECT_FALSE(last) << c.text;
      continue;
    }
    ASSERT_TRUE(last) << c.text.substr(0, 200) << ": " << last.error().message;
    // No record at all compares as "", matching the cases of logs without records.
    EXPECT_EQ(*last ? (*last)->segment : std::string(), c.last) << c.text.substr(0, 200);
  }
}

// Compaction lines may also be arrays of [removed, added, added_tiers]. As the first line shows,
// the tiers may be left out in this form too, so both 2 and 3 elements are accepted.
TEST_F(Wal, CompactionLinesInTheArrayForm) {
  spit(compaction_log_path(root_, table_), R"([["a"],["b"]])" "\n" R"([[],["c"],[2]])" "\n");
  auto records = read_compactions(root_, table_);
  ASSERT_TRUE(records) << records.error().message;
  EXPECT_EQ(*records, (std::vector<WalCompactionRecord>{{{"a"}, {"b"}, {}}, {{}, {"c"}, {2}}}));
  // A length of 1 or 4 is refused. Tiers are u8, so 256 is out of range, and removed must be a
  // list, not a string.
  const std::pair<const char*, const char*> bad[] = {
      {R"([["a"]])", "invalid length 1, expected struct WalCompactionRecord with 3 elements"},
      {R"([[],[],[],[]])", "invalid length 4, expected 3 elements in sequence"},
      {R"({"removed":[],"added":[],"added_tiers":[256]})", "invalid value: integer `256`, expected u8"},
      {R"({"removed":"a","added":[]})", "invalid type: string \"a\", expected a sequence"},
  };
  for (const auto& [text, error] : bad) {
    spit(compaction_log_path(root_, table_), std::string(text) + "\n");
    auto read = read_compactions(root_, table_);
    ASSERT_FALSE(read) << text;
    const std::string where = compaction_log_path(root_, table_).string() + " line 1: ";
    EXPECT_EQ(read.error().message.rfind(where + error, 0), 0u) << text << ": " << read.error().message;
  }
}

// Missing logs read as empty. Syncing a missing flush log succeeds without creating it. Truncation
// removes the flush log, and truncating a missing compaction log succeeds each time, also when
// repeated.
TEST_F(Wal, MissingLogsReadEmptyAndSyncAndTruncateSucceed) {
  EXPECT_TRUE(read_flushes(root_, table_)->empty());
  EXPECT_TRUE(read_compactions(root_, table_)->empty());
  ASSERT_TRUE(sync_flush_log(root_, table_));
  EXPECT_FALSE(std::filesystem::exists(flush_log()));
  ASSERT_TRUE(append_flush(root_, table_, "a", 0, 1, false));
  ASSERT_TRUE(sync_flush_log(root_, table_));
  ASSERT_TRUE(truncate_flushes(root_, table_));
  EXPECT_FALSE(std::filesystem::exists(flush_log()));
  ASSERT_TRUE(truncate_compactions(root_, table_));
  ASSERT_TRUE(truncate_compactions(root_, table_));
}

// Before appending, any tail after the last "\n" is examined. A tail that does not parse is cut
// away, while one that parses is kept and given its missing "\n".
TEST_F(Wal, AppendAfterATornLineCutsItBackOrEndsIt) {
  const std::string a = R"({"segment":"a","since_id":0,"doc_count":3})";
  const std::string b = R"({"segment":"b","since_id":3,"doc_count":1})";
  // Torn record: cut back to the last line end.
  spit(flush_log(), a + "\n" + R"({"segment":"x","si)");
  ASSERT_TRUE(append_flush(root_, table_, "b", 3, 1, true));
  EXPECT_EQ(slurp(flush_log()), a + "\n" + b + "\n");
  // A complete record that only lacks its line end is kept.
  spit(flush_log(), a);
  ASSERT_TRUE(append_flush(root_, table_, "b", 3, 1, true));
  EXPECT_EQ(slurp(flush_log()), a + "\n" + b + "\n");
  // A torn first line leaves an empty file before the new record; a long torn tail is found too.
  spit(flush_log(), "{\"segment\":\"" + std::string(10000, 'y'));
  ASSERT_TRUE(append_flush(root_, table_, "b", 3, 1, true));
  EXPECT_EQ(slurp(flush_log()), b + "\n");
}

// checkpoint_after_manifest returns false and leaves the flush log in place while there is no log,
// or while a logged segment that exists on disk is missing from the listed segments. Once all are
// listed, it writes checkpoint.json naming the last segment with a commit time, removes the flush
// log and returns true.
TEST_F(Wal, CheckpointAfterManifest) {
  const std::vector<std::string> only_first = {"seg_00001.parquet"};
  const std::vector<std::string> both = {"seg_00001.parquet", "seg_00002.parquet"};
  auto checkpoint = [&](std::span<const std::string> listed) {
    return checkpoint_after_manifest(root_, table_, listed, segments());
  };
  // With no flush log there is nothing to checkpoint, and no checkpoint file is written.
  EXPECT_FALSE(*checkpoint(both));
  EXPECT_FALSE(std::filesystem::exists(checkpoint_path(root_, table_)));

  touch_segment("seg_00001.parquet");
  touch_segment("seg_00002.parquet");
  ASSERT_TRUE(append_flush(root_, table_, "seg_00001.parquet", 0, 3, true));
  ASSERT_TRUE(append_flush(root_, table_, "seg_00002.parquet", 3, 3, true));
  // An empty list lacks both of the present logged segments.
  EXPECT_FALSE(*checkpoint({}));
  EXPECT_FALSE(*checkpoint(only_first));  // a present segment the manifest lacks
  EXPECT_TRUE(std::filesystem::exists(flush_log()));
  EXPECT_FALSE(std::filesystem::exists(checkpoint_path(root_, table_)));

  auto done = checkpoint(both);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_TRUE(*done);
  EXPECT_FALSE(std::filesystem::exists(flush_log()));
  const std::string text = slurp(checkpoint_path(root_, table_));
  const std::string head = "{\n  \"last_segment\": \"seg_00002.parquet\",\n  \"committed_unix_secs\": ";
  ASSERT_EQ(text.rfind(head, 0), 0u) << text;
  EXPECT_EQ(text.back(), '}');
  // The commit time must be a real clock reading in Unix seconds, not zero.
  EXPECT_GT(std::stoull(text.substr(head.size())), 1600000000u);
  // The flush log was removed by the checkpoint, so a repeat has nothing to commit and returns
  // false.
  EXPECT_FALSE(*checkpoint(both));

  // A logged segment whose file is gone can never be applied: it no longer blocks the checkpoint.
  ASSERT_TRUE(append_flush(root_, table_, "seg_00001.parquet", 0, 3, true));
  ASSERT_TRUE(append_flush(root_, table_, "seg_00009.parquet", 6, 3, true));
  // "../escape" would point outside the segments folder and, like seg_00009, has no file there, so
  // only seg_00001 needs to be listed.
  ASSERT_TRUE(append_flush(root_, table_, "../escape", 9, 3, true));
  EXPECT_TRUE(*checkpoint(only_first));
  // The new checkpoint names seg_00001.parquet, the one listed segment that was logged and is
  // present.
  EXPECT_NE(slurp(checkpoint_path(root_, table_)).find("\"seg_00001.parquet\""), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(flush_log()));
}

}  // namespace
}  // namespace nyvalo::storage::wal
