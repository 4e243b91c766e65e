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
  Integer,    // digits without a dot, optionally after a "-"
  Float,      // digits and one dot, optionally after a "-"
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
  std::string text;         // Word: upper-cased; Quoted: content
  std::string_view number;  // Integer and Float: the text as written, "-" included
  uint64_t integer = 0;     // Integer: magnitude
  double real = 0;          // Float: value read as f64
  bool negative = false;    // Integer and Float: written with a "-"

  // True for a Word token whose text is `upper` (given in upper case).
  bool is_word(std::string_view upper) const { return kind == TokenKind::Word && text == upper; }
};

// Tokens of `sql`, always ending with End. Blanks and comments ("--" to the end of the line,
// "/* ... */" or to the end of the text) are passed over, as is every character no token
// starts with (non-ASCII bytes, "+", "#", a "!" without "=", ...); a run of digits and dots
// with two dots gives no token. Fails only with "number out of range: {}" (the number as
// written) for an integer above 2^64 - 1 or a number with a dot beyond the f64 range.
Result<std::vector<Token>> tokenize(std::string_view sql);

}  // namespace nyvalo::sql
