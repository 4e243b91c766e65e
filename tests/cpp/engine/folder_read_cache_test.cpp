#include "engine/folder_read_cache.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace nyvalo::engine {
namespace {

const persist::Path kRoot = "/db";

// Reads of one table through the cache, counting how often the files were read.
struct Reads {
  FolderReadCache<Result<int>> cache;
  std::optional<base::FolderLock> lock;
  int files_read = 0;
  Result<int> answer = 7;

  Result<int> read(std::string_view table, uint64_t changes) {
    return cache.read_through(lock, kRoot, table, changes, [&] {
      ++files_read;
      return answer;
    });
  }
};

TEST(FolderReadCacheTest, ReusesAReadOnlyUnderTheLockAtTheSameCount) {
  struct Case {
    const char* name;
    bool locked;
    bool fails;
    uint64_t second_count;
    int reads;  // after two reads of "t", the first at count 1
  };
  const Case cases[] = {
      {"locked, same count", true, false, 1, 1},
      {"locked, a file changed", true, false, 2, 2},
      {"no lock: every call reads", false, false, 1, 2},
      {"a failed read is read again", true, true, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reads reads;
    if (c.locked) reads.lock.emplace();
    if (c.fails) reads.answer = Err("unreadable");
    EXPECT_EQ(reads.read("t", 1).has_value(), !c.fails);
    EXPECT_EQ(reads.read("t", c.second_count).has_value(), !c.fails);
    EXPECT_EQ(reads.files_read, c.reads);
  }
}

TEST(FolderReadCacheTest, AnswersTheStoredValueAndForgetsADroppedTable) {
  Reads reads;
  reads.lock.emplace();
  EXPECT_EQ(reads.read("t", 1).value(), 7);
  EXPECT_EQ(reads.read("t2", 1).value(), 7);
  reads.answer = 8;
  EXPECT_EQ(reads.read("t", 1).value(), 7);  // the kept read, not the files
  reads.cache.drop("t");
  EXPECT_EQ(reads.read("t", 1).value(), 8);
  EXPECT_EQ(reads.read("t2", 1).value(), 7);  // another table's entry stays
  EXPECT_EQ(reads.files_read, 3);
}

}  // namespace
}  // namespace nyvalo::engine
