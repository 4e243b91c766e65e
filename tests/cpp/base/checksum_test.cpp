#include "base/checksum.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace {

using nyvalo::base::checksum64;
using nyvalo::base::Checksum64Stream;

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  return bytes;
}

// Files keep these values: the checksum of a given byte range never changes.
TEST(Checksum64, KeepsTheValuesFilesHold) {
  const std::pair<size_t, uint64_t> cases[] = {
      {0, 0xef46db3751d8e999ull},   {3, 0xb6e6c910c2fd373aull},  {8, 0xc6f1803a5e0b3222ull},
      {31, 0x6ab1c40e29f50073ull},  {32, 0x5a0756fbe9ecd3d1ull}, {33, 0xdc50cdc37bb9c183ull},
      {64, 0x90083da9cdb9d795ull},  {100, 0xd248bfc5208b0b16ull}, {1000, 0x6be03acbf959c413ull},
  };
  for (const auto& [length, expected] : cases) {
    EXPECT_EQ(checksum64(pattern(length)), expected) << length << " bytes";
  }
}

// Parts of every size around the 32-byte stripe, including empty ones and parts that end inside a
// stripe the next part completes, sum to the checksum of the whole.
TEST(Checksum64, StreamOfPartsEqualsTheWhole) {
  const std::vector<uint8_t> bytes = pattern(1000);
  for (const size_t length : {size_t{0}, size_t{5}, size_t{31}, size_t{32}, size_t{95}, size_t{1000}}) {
    const std::span<const uint8_t> whole(bytes.data(), length);
    for (const size_t part : {size_t{1}, size_t{7}, size_t{31}, size_t{32}, size_t{33}, size_t{64}, size_t{300}}) {
      Checksum64Stream stream;
      for (size_t at = 0; at < length; at += part) {
        stream.add(whole.subspan(at, std::min(part, length - at)));
        stream.add({});
      }
      EXPECT_EQ(stream.value(), checksum64(whole)) << length << " bytes in parts of " << part;
    }
  }
}

}  // namespace
