// The deleted-id file: missing, ids and damaged told apart; written sorted and durable; removed
// when no id remains.
#include "storage/tombstones.h"

#include <gtest/gtest.h>

#include "storage/storage_test_util.h"

namespace nyvalo::storage::tombstones {
namespace {

using testing::slurp;
using testing::spit;

class Tombstones : public testing::TableDir {
 protected:
  std::filesystem::path file() const { return path_for_table(root_, table_); }
};

TEST_F(Tombstones, ReadTellsMissingIdsAndDamagedApart) {
  auto missing = read(file());
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  spit(file(), " [3, 17,42] ");
  EXPECT_EQ(read(file())->value(), (std::vector<uint64_t>{3, 17, 42}));
  spit(file(), "[]");
  EXPECT_TRUE(read(file())->value().empty());
  for (const char* damaged : {"", "[1,", "[-1]", "{}", "[1] x", "[18446744073709551616]"}) {
    spit(file(), damaged);
    EXPECT_FALSE(read(file())) << damaged;
  }
}

TEST_F(Tombstones, WriteSortsAndRemovesWhenEmpty) {
  const uint64_t ids[] = {42, 3, 17, 3};
  ASSERT_TRUE(write(file(), ids));
  EXPECT_EQ(slurp(file()), "[3,17,42]");
  EXPECT_FALSE(std::filesystem::exists(file().string() + ".tmp"));
  ASSERT_TRUE(write(file(), {}));
  EXPECT_FALSE(std::filesystem::exists(file()));
  ASSERT_TRUE(write(file(), {}));
}

}  // namespace
}  // namespace nyvalo::storage::tombstones
