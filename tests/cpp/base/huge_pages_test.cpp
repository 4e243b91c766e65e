// Pages backed ahead of their first write read as the zeros a fresh mapping holds and take writes,
// whatever the range's alignment.
#include "base/huge_pages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <utility>

namespace nyvalo::base {
namespace {

TEST(HugePages, PopulatedPagesAreZeroAndWritable) {
  const size_t bytes = 3 * kLargePageBytes;
  auto* data = static_cast<unsigned char*>(map_large_pages(bytes, false));
  ASSERT_NE(data, nullptr);
  // Disjoint ranges: a whole first page, one from inside a page across a large page, a tail.
  const std::pair<size_t, size_t> ranges[] = {{0, 4096}, {4196, kLargePageBytes + 5000}, {bytes - 10, 10}};
  for (const auto& [offset, length] : ranges) {
    SCOPED_TRACE(offset);
    populate_pages(data + offset, length);
    EXPECT_TRUE(std::all_of(data + offset, data + offset + length, [](unsigned char b) { return b == 0; }));
    std::fill(data + offset, data + offset + length, 0x5a);
    EXPECT_EQ(data[offset + length - 1], 0x5a);
  }
  unmap_large_pages(data, bytes);
}

}  // namespace
}  // namespace nyvalo::base
