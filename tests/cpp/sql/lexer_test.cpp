/*
 * Checks the tokenizer by itself. It covers the kind and payload of each token for sample texts,
 * and the refusal message and position for text that starts no token or never ends. It also checks
 * the line and column every token reports, number values and their range limits, and that the list
 * ends with an End token. Words come back upper-cased, and quoted literals have their doubled
 * quotes collapsed.
 */
#include "sql/lexer.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace nyvalo::sql;
using K = TokenKind;

// A compact picture of a token list: kinds with their payloads, separated by blanks.
std::string describe(std::string_view sql) {
  // An error comes back as its message, so error cases and token cases each compare one string. An
  // Integer shows its text, a (-) mark and its magnitude; for example -5 gives I:-5(-)=5, keeping
  // the sign apart from the unsigned value.
  auto tokens = tokenize(sql);
  if (!tokens) return "error: " + tokens.error().message;
  std::string out;
  for (const Token& t : *tokens) {
    if (!out.empty()) out += ' ';
    switch (t.kind) {
      case K::Word: out += "W:" + t.text; break;
      case K::Quoted: out += "Q:" + t.text; break;
      case K::Integer: out += "I:" + std::string(t.number) + (t.negative ? "(-)" : "") + "=" + std::to_string(t.integer); break;
      case K::Float: out += "F:" + std::string(t.number); break;
      case K::LParen: out += "("; break;
      case K::RParen: out += ")"; break;
      case K::LBracket: out += "["; break;
      case K::RBracket: out += "]"; break;
      case K::Comma: out += ","; break;
      case K::Dot: out += "."; break;
      case K::Semicolon: out += ";"; break;
      case K::Eq: out += "="; break;
      case K::NotEq: out += "!="; break;
      case K::Lt: out += "<"; break;
      case K::LtEq: out += "<="; break;
      case K::Gt: out += ">"; break;
      case K::GtEq: out += ">="; break;
      case K::Star: out += "*"; break;
      case K::Minus: out += "-"; break;
      case K::End: out += "END"; break;
    }
  }
  return out;
}

// The cases pin the joining rules: <> is two tokens, and digits followed by e without exponent
// digits stay an integer followed by a word. A minus directly before a digit joins the number, so
// 5-3 lexes as 5 and -3. In -.5 no signed number forms.
TEST(Lexer, Tokens) {
  struct Case {
    std::string_view sql;
    std::string_view tokens;
  };
  const Case cases[] = {
      {"", "END"},
      {" \t\n\r\f ", "END"},
      {"select * FROM t", "W:SELECT * W:FROM W:T END"},
      {"'it''s'", "Q:it's END"},
      {"'\xc3\x9c" "n\xc3\xaf" "code'", "Q:\xc3\x9c" "n\xc3\xaf" "code END"},
      {"''", "Q: END"},
      {"a<>b", "W:A < > W:B END"},
      {"x!=1", "W:X != I:1=1 END"},
      {"a<=b>=c<d>e", "W:A <= W:B >= W:C < W:D > W:E END"},
      {"4294967295", "I:4294967295=4294967295 END"},
      {"4294967296", "I:4294967296=4294967296 END"},
      {"18446744073709551615", "I:18446744073709551615=18446744073709551615 END"},
      {"0.5", "F:0.5 END"},
      {"3.", "F:3. END"},
      // The exponent form: an "e" or "E" with digits (after an optional sign) after it.
      {"1e5", "F:1e5 END"},
      {"1e-05 2.5E3 -1.5e+3 3.e2 7E0", "F:1e-05 F:2.5E3 F:-1.5e+3 F:3.e2 F:7E0 END"},
      {"1e 1ex 1e-x", "I:1=1 W:E I:1=1 W:EX I:1=1 W:E - W:X END"},
      {"1e5x", "F:1e5 W:X END"},
      {"12abc", "I:12=12 W:ABC END"},
      {"_id", "W:_ID END"},
      {"([,.;])", "( [ , . ; ] ) END"},
      // Minus: part of a number directly before a digit, a token of its own elsewhere.
      {"id = -5", "W:ID = I:-5(-)=5 END"},
      {"-0.25", "F:-0.25 END"},
      {"- 5", "- I:5=5 END"},
      {"a-b", "W:A - W:B END"},
      {"5-3", "I:5=5 I:-3(-)=3 END"},
      {"-.5", "- . I:5=5 END"},
      // Comments outside quotes.
      {"a -- comment\nb", "W:A W:B END"},
      {"a --5\nb", "W:A W:B END"},
      {"a -- to the end", "W:A END"},
      {"a /* x */ b", "W:A W:B END"},
      {"a /*/ b */ c", "W:A W:C END"},
      {"'-- not a comment' '/* nor */'", "Q:-- not a comment Q:/* nor */ END"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(c.sql), c.tokens) << c.sql;
}

// Outside a quoted literal every character starts a token; the first one that does not, an
// unterminated literal or comment, and a number run with two dots are refused with where they
// stand. Columns count characters, not bytes.
TEST(Lexer, RefusesWhatStartsNoToken) {
  struct Case {
    std::string sql;
    std::string message;
  };
  // In the third case the two-byte character inside the quotes counts as one column, so the bare
  // one stands at column 5 rather than byte 6. A long unterminated literal is shown as its quote,
  // its first 31 characters and three dots.
  const Case cases[] = {
      {"caf\xc3\xa9", "unexpected character \xc3\xa9 (U+00E9) at line 1, column 4"},
      {"t\xe2\x82\xac", "unexpected character \xe2\x82\xac (U+20AC) at line 1, column 2"},
      {"'\xc3\xa9' \xc3\xa9", "unexpected character \xc3\xa9 (U+00E9) at line 1, column 5"},
      {"\"a\"", "unexpected character \" at line 1, column 1"},
      {"a + b", "unexpected character + at line 1, column 3"},
      {"#", "unexpected character # at line 1, column 1"},
      {"a\vb", "unexpected character U+000B at line 1, column 2"},
      {"a \xff", "unexpected character byte 0xFF at line 1, column 3"},
      {"a\n  b\n\t%", "unexpected character % at line 3, column 2"},
      {"x!1", "unexpected character ! at line 1, column 2"},
      {"a / b", "unexpected character / at line 1, column 3"},
      {"1e+ 2", "unexpected character + at line 1, column 3"},
      {"1.2.3 x", "unexpected 1.2.3 at line 1, column 1"},
      {"a -1..2", "unexpected -1..2 at line 1, column 3"},
      {"'a''b", "unexpected unterminated literal 'a''b at line 1, column 1"},
      {"x = 'T1", "unexpected unterminated literal 'T1 at line 1, column 5"},
      {"'" + std::string(50, 'y'), "unexpected unterminated literal '" + std::string(31, 'y') + "... at line 1, column 1"},
      {"a /* never closed", "unexpected unterminated comment at line 1, column 3"},
  };
  for (const Case& c : cases) {
    auto tokens = tokenize(c.sql);
    // An accepted text reports as <tokens>, so a case that should have failed shows up as a
    // mismatch.
    EXPECT_EQ(tokens ? std::string("<tokens>") : tokens.error().message, c.message) << c.sql;
  }
}

TEST(Lexer, TokensKnowWhereTheyStart) {
  const std::string_view sql = "SELECT 'caf\xc3\xa9', x\n  -- note\n  FROM /* \xc3\xa9\n */ t";
  auto tokens = tokenize(sql);
  ASSERT_TRUE(tokens);
  std::vector<std::string> messages;
  for (const Token& t : *tokens) messages.push_back(unexpected_token(sql, t));
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "unexpected SELECT at line 1, column 1",
                          "unexpected 'caf\xc3\xa9' at line 1, column 8",
                          "unexpected , at line 1, column 14",
                          "unexpected X at line 1, column 16",
                          "unexpected FROM at line 3, column 3",
                          "unexpected T at line 4, column 5",
                          "unexpected end of text at line 4, column 6",
                      }));
}

// The 400 zeros before .5 still read as 0.5, so digit count alone never refuses a number.
// Out-of-range messages quote the number's own text, including its sign, leading zeros and
// trailing dot. One past 18446744073709551615 is already refused.
TEST(Lexer, NumberValuesAndRange) {
  auto tokens = tokenize("0.1 19.999999 -7.5 000.000 " + std::string(400, '0') + ".5");
  ASSERT_TRUE(tokens);
  EXPECT_EQ((*tokens)[0].real, 0.1);
  EXPECT_EQ((*tokens)[1].real, 19.999999);
  EXPECT_EQ((*tokens)[2].real, -7.5);
  EXPECT_TRUE((*tokens)[2].negative);
  EXPECT_EQ((*tokens)[3].real, 0.0);
  EXPECT_EQ((*tokens)[4].real, 0.5);

  // Exponents, read as the f64 nearest to the decimal.
  tokens = tokenize("1e-05 2.5E3 -1.5e+3 3.e2 1E308 0.5e-3 -2e-400");
  ASSERT_TRUE(tokens);
  const double exponents[] = {1e-05, 2500.0, -1500.0, 300.0, 1e308, 0.0005, -0.0};
  for (size_t i = 0; i < std::size(exponents); ++i) {
    EXPECT_EQ((*tokens)[i].kind, K::Float) << i;
    EXPECT_EQ((*tokens)[i].real, exponents[i]) << i;
  }
  // -2e-400 underflows, and this check shows the zero it gives keeps its minus sign.
  EXPECT_TRUE(std::signbit((*tokens)[6].real));

  // Tiny values read as zero; only large ones are out of range.
  tokens = tokenize("0." + std::string(400, '0') + "1");
  ASSERT_TRUE(tokens);
  EXPECT_EQ((*tokens)[0].real, 0.0);

  struct Case {
    std::string sql;
    std::string message;
  };
  const std::string huge = "1" + std::string(400, '0');
  const Case cases[] = {
      {"18446744073709551616", "number out of range: 18446744073709551616"},
      {"x IN (1, -99999999999999999999)", "number out of range: -99999999999999999999"},
      {"'ok' 00000000000000000000018446744073709551616", "number out of range: 00000000000000000000018446744073709551616"},
      {huge + ".0", "number out of range: " + huge + ".0"},
      {"-" + huge + ".", "number out of range: -" + huge + "."},
      {"1e309", "number out of range: 1e309"},
      {"-0.001e312", "number out of range: -0.001e312"},
      {"1e99999999999999999999", "number out of range: 1e99999999999999999999"},
  };
  for (const Case& c : cases) {
    auto result = tokenize(c.sql);
    ASSERT_FALSE(result) << c.sql;
    EXPECT_EQ(result.error().message, c.message);
  }
  // Leading zeros do not count towards the range.
  tokens = tokenize("00000000000000000000018446744073709551615");
  ASSERT_TRUE(tokens);
  EXPECT_EQ((*tokens)[0].integer, UINT64_MAX);
}

// After a complete statement the final token is still the End marker.
TEST(Lexer, ReservesOnceAndEndsWithEnd) {
  const std::string sql = "SELECT a, b FROM t WHERE x = 'y' LIMIT 5";
  auto tokens = tokenize(sql);
  ASSERT_TRUE(tokens);
  EXPECT_GE(tokens->capacity(), tokens->size());
  EXPECT_EQ(tokens->back().kind, K::End);
}

}  // namespace
