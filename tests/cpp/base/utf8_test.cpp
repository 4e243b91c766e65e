/*
 * Tests the utf8 helpers byte by byte. decode_next steps a position through a string and returns
 * kInvalid for rejected bytes. trim strips Unicode white space from both ends, and the case
 * mappers change ASCII letters only.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace utf8 = nyvalo::base::utf8;

TEST(Utf8, DecodesAndRejectsByteByByte) {
  struct Case {
    std::string text;
    std::vector<int32_t> code_points;
  };
  const std::vector<Case> cases = {
      {"a\xC3\xA9", {'a', 0xE9}},
      {"\xE1\x9E\x80", {0x1780}},
      {"\xF0\x9F\x98\x80", {0x1F600}},
      {"\xC3", {utf8::kInvalid}},                          // truncated at the end
      {"\xE1\x9E", {utf8::kInvalid, utf8::kInvalid}},      // truncated three-byte sequence
      {"\xC0\xAF", {utf8::kInvalid, utf8::kInvalid}},      // overlong
      {"\xED\xA0\x80", {utf8::kInvalid, utf8::kInvalid, utf8::kInvalid}},  // surrogate
      {"\xFFz", {utf8::kInvalid, 'z'}},
  };
  for (const auto& c : cases) {
    std::vector<int32_t> got;
    size_t pos = 0;
    while (pos < c.text.size()) got.push_back(utf8::decode_next(c.text, pos));
    EXPECT_EQ(got, c.code_points) << c.text;
  }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  // The ASCII and multi-byte white space at both ends is removed, while the space between x and y
  // stays.
  EXPECT_EQ(utf8::trim(" \t\xC2\xA0x y\xE3\x80\x80\n"), "x y");
  EXPECT_EQ(utf8::trim("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // zero-width space is not White_Space
  EXPECT_EQ(utf8::trim("  "), "");
  EXPECT_EQ(utf8::trim(" \xC2"), "\xC2");  // an invalid byte is kept, never read past
  EXPECT_EQ(utf8::trim("\xC2 "), "\xC2");
}

TEST(Utf8, CaseMappingTouchesOnlyAscii) {
  EXPECT_EQ(utf8::to_upper_ascii("abc\xC3\xA9z"), "ABC\xC3\xA9Z");
  EXPECT_EQ(utf8::to_lower_ascii("ABC\xC3\x89Z"), "abc\xC3\x89z");
}
