// The deleted-id file: missing, ids and damaged told apart; written sorted and durable; removed
// when no id remains.
#include "storage/tombstones.h"

#include <gtest/gtest.h>

#include "storage/storage_test_util.h"

namespace nyvalo::storage::tombstones {
namespace {

using testing::slurp;
using testing::spit;

// Points every test at the tombstone file of the fixture's fresh table folder, so the file starts
// out missing.
class Tombstones : public testing::TableDir {
 protected:
  std::filesystem::path file() const { return path_for_table(root_, table_); }
};

// Three outcomes are kept apart: a missing file is success with no value, "[]" is success with an
// empty list, and each damaged text is a failure. The last damaged case is 2^64, one past the
// uint64_t maximum.
TEST_F(Tombstones, ReadTellsMissingIdsAndDamagedApart) {
  auto missing = read(file());
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  // Surrounding and inner whitespace is accepted in the plain id-list form.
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
  // The ids are unsorted and 3 appears twice, so the file must hold 3, 17 and 42, each once.
  const uint64_t ids[] = {42, 3, 17, 3};
  auto checksum = write(file(), ids);
  ASSERT_TRUE(checksum);
  EXPECT_EQ(slurp(file()), "{\"ids\":[3,17,42],\"checksum\":" + std::to_string(checksum->value()) + "}");
  EXPECT_EQ(read(file())->value(), (std::vector<uint64_t>{3, 17, 42}));
  // The file is written through a ".tmp" sibling, which must not be left behind.
  EXPECT_FALSE(std::filesystem::exists(file().string() + ".tmp"));
  // Writing no ids removes the file and returns no checksum. The second empty write has nothing
  // left to remove and must still succeed.
  ASSERT_EQ(write(file(), {}).value(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(file()));
  ASSERT_TRUE(write(file(), {}));
}

// The checksum covers the ids and the manifest's checksum the file follows: any change of either
// is damage.
TEST_F(Tombstones, TheChecksumCoversTheIdsAndWhatTheFileFollows) {
  const uint64_t ids[] = {2, 3, 40};
  const uint64_t follows = 77;
  // write gives an expected holding an optional checksum; the two value() calls reach the number
  // itself.
  const uint64_t checksum = write(file(), ids, follows).value().value();
  EXPECT_EQ(checksum, ids_checksum(ids, follows));
  EXPECT_NE(checksum, ids_checksum(ids, std::nullopt));
  const auto stored = read_stored(file())->value();
  EXPECT_EQ(stored.ids, (std::vector<uint64_t>{2, 3, 40}));
  EXPECT_EQ(stored.follows, follows);
  EXPECT_EQ(stored.checksum, checksum);
  const std::string text = slurp(file());
  // Each edit changes one thing the checksum covers: the last id, the followed checksum, the
  // removal of "follows" altogether, and the first id. Every edited file must be refused with the
  // checksum message.
  for (const auto& [from, to] : {std::pair{"40", "41"}, std::pair{"77", "78"}, std::pair{",\"follows\":77", ""},
                                 std::pair{"[2,", "[1,"}}) {
    std::string changed = text;
    changed.replace(changed.find(from), std::string(from).size(), to);
    spit(file(), changed);
    auto refused = read(file());
    ASSERT_FALSE(refused) << changed;
    EXPECT_EQ(refused.error().message, "its checksum does not match its ids");
  }
  // A file in the object form without a checksum is refused as well.
  spit(file(), "{\"ids\":[2,3,40]}");
  EXPECT_FALSE(read(file()));
}

}  // namespace
}  // namespace nyvalo::storage::tombstones
