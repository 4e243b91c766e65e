/*
 * Checks format_text against exact strings. Each {} takes the next argument in order. {:0N}
 * zero-pads without cutting longer numbers. {{ and }} stand for braces. A {} with no argument
 * left, any extra arguments and an unrecognised spec such as {x} are kept as written rather than
 * failing.
 */
#include "base/text_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace nyvalo::base {
namespace {

TEST(TextFormat, FillsPlaceholdersInOrder) {
  const std::string name = "t";
  EXPECT_EQ(format_text("invalid table name {}", name), "invalid table name t");
  EXPECT_EQ(format_text("{} -> {} ({})", 3, std::string_view("x"), true), "3 -> x (true)");
  EXPECT_EQ(format_text("shard_{:02}.hnsw.bin", 3u), "shard_03.hnsw.bin");
  EXPECT_EQ(format_text("shard_{:02}.hnsw.bin", 123u), "shard_123.hnsw.bin");
  // The width counts the sign, so width 5 for -42 gives the minus followed by four digits.
  EXPECT_EQ(format_text("{:05}", -42), "-00042");
  EXPECT_EQ(format_text("{}", std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(format_text("{}", std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(format_text("{}", 0.1), "0.1");
  EXPECT_EQ(format_text("{{}} {}", 'c'), "{} c");
  EXPECT_EQ(format_text("no args {}"), "no args {}");
  EXPECT_EQ(format_text("extra", 1, 2), "extra");
  EXPECT_EQ(format_text("{x} {}", 1), "{x} 1");
}

}  // namespace
}  // namespace nyvalo::base
