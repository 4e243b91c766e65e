// The SQL lexer: one pass over a statement text that yields the token list the parser walks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace nyvalo::sql {

// Token kinds. The six comparison kinds Eq .. GtEq follow the order of CompareOp.
enum class TokenKind : uint8_t {
  Word,       // letters, digits and "_", starting with a letter or "_"; text upper-cased
  Integer,    // digits without a dot or exponent, optionally after a "-"
  Float,      // digits with one dot and/or an exponent (1.5, 2e3, 1e-05, 2.5E+3), optionally after a "-"
  Quoted,     // a literal between single quotes; text is its content
  LParen,
  RParen,
  LBracket,
  RBracket,
  Comma,
  Dot,
  Semicolon,
  Eq,
  NotEq,
  Lt,
  LtEq,
  Gt,
  GtEq,
  Star,
  Minus,      // a "-" that does not start a number; no position of the grammar takes it
  End,        // after the last character
};

// One token. Number tokens point into the SQL text, which must outlive the token list.
struct Token {
  TokenKind kind = TokenKind::End;
  bool negative = false;    // Integer and Float: written with a "-"
  size_t offset = 0;        // byte offset of its first character in the SQL text
  std::string text;         // Word: upper-cased; Quoted: content
  std::string_view number;  // Integer and Float: the text as written, "-" included
  uint64_t integer = 0;     // Integer: magnitude
  double real = 0;          // Float: value read as f64

  // True for a Word token whose text is `upper` (given in upper case).
  bool is_word(std::string_view upper) const { return kind == TokenKind::Word && text == upper; }
};

// Tokens of `sql`, always ending with End. Blanks and comments ("--" to the end of the line,
// "/* ... */") are passed over. Outside a quoted literal every character must start a token:
// any other one (non-ASCII characters, a double quote, "+", "#", a "!" without "=", ...) fails
// with "unexpected character {} at line {}, column {}"; so do a run of digits and dots with two
// dots ("unexpected {run} at ..."), a literal without its closing quote ("unexpected
// unterminated literal {} at ...") and a "/*" without "*/" ("unexpected unterminated comment
// at ..."). Also fails with "number out of range: {}" (the number as written) for an integer
// above 2^64 - 1 or a number with a dot or an exponent beyond the f64 range (one below the
// smallest f64 reads as a zero of its sign).
Result<std::vector<Token>> tokenize(std::string_view sql);

// Whether a decimal that is not zero (optional sign, digits with an optional fraction, optional
// exponent) is at least 1 in magnitude: its power of ten counted from the first non-zero digit,
// plus its exponent, is not negative. A reading out of the f64 or f32 range is then too large
// rather than too small.
bool decimal_at_least_one(std::string_view text);

// The token as the user wrote it, for messages: a word upper-cased, a number as written, a
// quoted literal between its quotes (a long one shortened), "end of text" for End.
std::string token_text(const Token& token);

// "unexpected {token_text} at line {}, column {}" for a token of `sql`: the one message for a
// token that no rule of the statement reads. Line and column count from 1, the column in
// characters; they are worked out here, so lexing itself keeps no count.
std::string unexpected_token(std::string_view sql, const Token& token);

}  // namespace nyvalo::sql
