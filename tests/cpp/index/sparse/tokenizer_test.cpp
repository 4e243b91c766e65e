#include "index/sparse/tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nyvalo::index::sparse {
namespace {

using Tokens = std::vector<std::string>;

struct TokenCase {
  std::string text;
  Tokens expected;
};

TEST(TokenizerTest, SplitsFoldsAndClassifies) {
  const std::vector<TokenCase> cases = {
      {"Hello, WORLD 42", {"hello", "world", "42"}},
      {"", {}},
      {" ,.;!? \t\r\n--", {}},
      {"a", {"a"}},
      {"x1Y2", {"x1y2"}},
      {"caf\xC3\xA9", {"caf"}},                          // café
      {"na\xC3\xAFve", {"na", "ve"}},                    // naïve
      {"\xC3\x9Cn\xC3\xAF" "code", {"n", "code"}},       // Ünïcode: no Unicode folding
      {"\xCE\xB1\xCE\xB2\xCE\xB3 abc", {"abc"}},         // Greek separates
      {"abc\xE1\x9E\x80", {"abc", "\xE1\x9E\x80"}},      // abcក
      {"\xE1\x9E\x80" "1", {"\xE1\x9E\x80", "1"}},       // ក1
      // ខ្មែរ: consonants, the coeng sign and a vowel sign stay in one Khmer token.
      {"\xE1\x9E\x81\xE1\x9F\x92\xE1\x9E\x98\xE1\x9F\x82\xE1\x9E\x9A",
       {"\xE1\x9E\x81\xE1\x9F\x92\xE1\x9E\x98\xE1\x9F\x82\xE1\x9E\x9A"}},
      {"\xE1\xA7\xA0\xE1\x9E\x80x", {"\xE1\xA7\xA0\xE1\x9E\x80", "x"}},  // U+19E0 is Khmer too
      {"\xE1\x9E\x80 \xE1\x9E\x80", {"\xE1\x9E\x80", "\xE1\x9E\x80"}},
      {"dup dup DUP", {"dup", "dup", "dup"}},
      // Invalid or truncated UTF-8 separates and never reads past the end.
      {"ab\xFF" "cd", {"ab", "cd"}},
      {"ab\xC3", {"ab"}},
      {"ab\xE1\x9E", {"ab"}},
      {"\xE1\x9E" "ab", {"ab"}},
      {"\xC1\x81" "b", {"b"}},                             // overlong 'A'
      {"\xED\xA0\x80x", {"x"}},                             // surrogate
      {"\x80\x80\x80", {}},
  };
  for (const TokenCase& c : cases) {
    EXPECT_EQ(tokenize(c.text), c.expected) << "text: " << c.text;
  }
}

TEST(TokenizerTest, TokenizeIntoAppends) {
  Tokens out = {"keep"};
  tokenize_into("One two", out);
  EXPECT_EQ(out, (Tokens{"keep", "one", "two"}));
}

TEST(TokenizerTest, LongTokensSurviveScratchReuse) {
  const std::string long_word(5000, 'Q');
  const Tokens tokens = tokenize(long_word + " b " + long_word);
  ASSERT_EQ(tokens.size(), 3u);
  EXPECT_EQ(tokens[0], std::string(5000, 'q'));
  EXPECT_EQ(tokens[1], "b");
  EXPECT_EQ(tokens[2], tokens[0]);
}

}  // namespace
}  // namespace nyvalo::index::sparse
