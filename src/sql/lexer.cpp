#include "sql/lexer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <system_error>

#include "base/utf8.h"

namespace nyvalo::sql {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_word_char(char c) { return is_word_start(c) || is_digit(c); }
char upper_ascii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// " at line {}, column {}" for a byte offset of `sql`; columns count characters, so UTF-8
// continuation bytes do not advance them. An offset past the end counts as the end.
std::string at_position(std::string_view sql, size_t offset) {
  offset = std::min(offset, sql.size());
  uint64_t line = 1;
  uint64_t column = 1;
  for (size_t i = 0; i < offset; ++i) {
    const auto byte = static_cast<uint8_t>(sql[i]);
    if (byte == '\n') {
      ++line;
      column = 1;
    } else if ((byte & 0xC0) != 0x80) {
      ++column;
    }
  }
  return " at line " + std::to_string(line) + ", column " + std::to_string(column);
}

// At most kShownChars characters of `text`, with "..." when it is longer.
constexpr size_t kShownChars = 32;
std::string shortened(std::string_view text) {
  size_t pos = 0;
  for (size_t chars = 0; pos < text.size() && chars < kShownChars; ++chars) base::utf8::decode_next(text, pos);
  std::string out(text.substr(0, pos));
  if (pos < text.size()) out += "...";
  return out;
}

// The character at `pos` for a message: printable ASCII as itself, other characters with their
// code point (U+00E9), a byte that is not UTF-8 as its value.
std::string character_text(std::string_view sql, size_t pos) {
  const size_t start = pos;
  const int32_t cp = base::utf8::decode_next(sql, pos);
  char code[16];
  if (cp == base::utf8::kInvalid) {
    std::snprintf(code, sizeof code, "byte 0x%02X", static_cast<unsigned>(static_cast<uint8_t>(sql[start])));
    return code;
  }
  std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(cp));
  if (cp < 0x20 || cp == 0x7F) return code;
  if (cp < 0x80) return std::string(1, static_cast<char>(cp));
  return std::string(sql.substr(start, pos - start)) + " (" + code + ")";
}


}  // namespace

bool decimal_at_least_one(std::string_view text) {
  size_t i = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
  int64_t power = 0;
  bool found = false;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    if (found) {
      ++power;
    } else if (text[i] != '0') {
      found = true;
    }
  }
  if (!found && i < text.size() && text[i] == '.') {
    power = -1;
    for (++i; i < text.size() && is_digit(text[i]); ++i, --power) {
      if (text[i] != '0') break;
    }
  }
  const size_t e = text.find_first_of("eE");
  int64_t exponent = 0;
  if (e != std::string_view::npos) {
    size_t j = e + 1;
    const bool minus = j < text.size() && text[j] == '-';
    if (j < text.size() && (text[j] == '-' || text[j] == '+')) ++j;
    for (; j < text.size() && is_digit(text[j]); ++j) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[j] - '0');
    }
    if (minus) exponent = -exponent;
  }
  return power + exponent >= 0;
}

namespace {

// Reads the number starting at `pos` (a digit, or a "-" before a digit): digits and dots, then an
// exponent ("e" or "E", an optional sign, digits) when one follows. Sets `pos` past it. Returns
// false for a run with two dots, which is no number; fails when it is out of range.
Result<bool> read_number(std::string_view sql, size_t& pos, Token& out) {
  const size_t start = pos;
  const bool negative = sql[pos] == '-';
  if (negative) ++pos;
  const size_t digits_start = pos;
  size_t dots = 0;
  while (pos < sql.size() && (is_digit(sql[pos]) || sql[pos] == '.')) {
    if (sql[pos] == '.') ++dots;
    ++pos;
  }
  if (dots > 1) return false;
  // An "e" starts an exponent only when digits follow it (after a sign): 1e5 and 2.5E-3 are
  // numbers, while 1e and 12abc are a number followed by a word.
  bool exponent = false;
  if (pos < sql.size() && (sql[pos] == 'e' || sql[pos] == 'E')) {
    size_t after = pos + 1;
    if (after < sql.size() && (sql[after] == '+' || sql[after] == '-')) ++after;
    if (after < sql.size() && is_digit(sql[after])) {
      exponent = true;
      pos = after;
      while (pos < sql.size() && is_digit(sql[pos])) ++pos;
    }
  }
  const std::string_view written = sql.substr(start, pos - start);
  const std::string_view digits = sql.substr(digits_start, pos - digits_start);
  out.number = written;
  out.negative = negative;
  if (dots == 0 && !exponent) {
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) {
      return Err("number out of range: " + std::string(written));
    }
    out.kind = TokenKind::Integer;
    out.integer = value;
    return true;
  }
  // "3." is 3.0 and "3.e2" is 300: a dot without digits after it reads as none. A "+" in the
  // exponent is left to from_chars, which reads it there.
  std::string readable(written);
  if (const size_t dot = readable.find('.');
      dot != std::string::npos && (dot + 1 == readable.size() || !is_digit(readable[dot + 1]))) {
    readable.erase(dot, 1);
  }
  double value = 0;
  const auto [end, ec] = std::from_chars(readable.data(), readable.data() + readable.size(), value,
                                         std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // A number below the smallest f64 reads as zero; only a large one is out of range.
    if (decimal_at_least_one(digits)) return Err("number out of range: " + std::string(written));
    value = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || end != readable.data() + readable.size() || !std::isfinite(value)) {
    return Err("number out of range: " + std::string(written));
  }
  out.kind = TokenKind::Float;
  out.real = value;
  return true;
}

// Content of the quoted literal whose opening quote is at `pos`; moves `pos` past its end. None
// when the text ends before the closing quote.
std::optional<std::string> read_quoted(std::string_view sql, size_t& pos) {
  const size_t start = ++pos;
  std::string content;
  size_t run = start;  // start of the part not yet copied
  while (pos < sql.size()) {
    if (sql[pos] != '\'') {
      ++pos;
      continue;
    }
    if (pos + 1 < sql.size() && sql[pos + 1] == '\'') {
      content.append(sql.substr(run, pos + 1 - run));  // keeps one quote
      pos += 2;
      run = pos;
      continue;
    }
    content.append(sql.substr(run, pos - run));
    ++pos;
    return content;
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<Token>> tokenize(std::string_view sql) {
  std::vector<Token> tokens;
  tokens.reserve(sql.size() / 4 + 2);
  size_t pos = 0;
  const size_t n = sql.size();
  // A new token starting at `pos`.
  auto start_token = [&](TokenKind kind) -> Token& {
    Token& t = tokens.emplace_back();
    t.kind = kind;
    t.offset = pos;
    return t;
  };
  auto fail_at = [&](size_t at, std::string_view what) {
    return Err("unexpected " + std::string(what) + at_position(sql, at));
  };
  auto punct = [&](TokenKind kind, size_t length) {
    start_token(kind);
    pos += length;
  };
  while (pos < n) {
    const char c = sql[pos];
    switch (c) {
      case ' ': case '\t': case '\n': case '\f': case '\r':
        ++pos;
        continue;
      case '\'': {
        const size_t open = pos;
        Token& t = start_token(TokenKind::Quoted);
        std::optional<std::string> content = read_quoted(sql, pos);
        if (!content) return fail_at(open, "unterminated literal " + shortened(sql.substr(open)));
        t.text = std::move(*content);
        continue;
      }
      case '(': punct(TokenKind::LParen, 1); continue;
      case ')': punct(TokenKind::RParen, 1); continue;
      case '[': punct(TokenKind::LBracket, 1); continue;
      case ']': punct(TokenKind::RBracket, 1); continue;
      case ',': punct(TokenKind::Comma, 1); continue;
      case '.': punct(TokenKind::Dot, 1); continue;
      case ';': punct(TokenKind::Semicolon, 1); continue;
      case '=': punct(TokenKind::Eq, 1); continue;
      case '*': punct(TokenKind::Star, 1); continue;
      case '<':
      case '>': {
        const bool with_eq = pos + 1 < n && sql[pos + 1] == '=';
        const TokenKind kind = c == '<' ? (with_eq ? TokenKind::LtEq : TokenKind::Lt)
                                        : (with_eq ? TokenKind::GtEq : TokenKind::Gt);
        punct(kind, with_eq ? 2 : 1);
        continue;
      }
      case '!':
        if (pos + 1 < n && sql[pos + 1] == '=') {
          punct(TokenKind::NotEq, 2);
          continue;
        }
        return fail_at(pos, "character !");
      case '-':
        if (pos + 1 < n && sql[pos + 1] == '-') {  // comment to the end of the line
          const size_t eol = sql.find('\n', pos);
          pos = eol == std::string_view::npos ? n : eol + 1;
          continue;
        }
        if (pos + 1 < n && is_digit(sql[pos + 1])) break;  // a negative number
        punct(TokenKind::Minus, 1);
        continue;
      case '/':
        if (pos + 1 < n && sql[pos + 1] == '*') {
          const size_t close = sql.find("*/", pos + 2);
          if (close == std::string_view::npos) return fail_at(pos, "unterminated comment");
          pos = close + 2;
          continue;
        }
        return fail_at(pos, "character /");
      default:
        break;
    }
    if (is_digit(c) || c == '-') {
      const size_t start = pos;
      Token& t = start_token(TokenKind::Integer);
      NYVALO_ASSIGN_OR_RETURN(const bool made, read_number(sql, pos, t));
      if (!made) return fail_at(start, sql.substr(start, pos - start));
      continue;
    }
    if (is_word_start(c)) {
      const size_t start = pos;
      Token& t = start_token(TokenKind::Word);
      while (pos < n && is_word_char(sql[pos])) ++pos;
      t.text.resize(pos - start);
      for (size_t i = start; i < pos; ++i) t.text[i - start] = upper_ascii(sql[i]);
      continue;
    }
    return fail_at(pos, "character " + character_text(sql, pos));
  }
  start_token(TokenKind::End);
  return tokens;
}

std::string token_text(const Token& token) {
  switch (token.kind) {
    case TokenKind::Word: return token.text;
    case TokenKind::Integer:
    case TokenKind::Float: return std::string(token.number);
    case TokenKind::Quoted: {
      std::string written;
      for (char ch : token.text) {
        if (ch == '\'') written += '\'';
        written += ch;
      }
      std::string quoted(1, '\'');
      quoted += shortened(written);
      quoted += '\'';
      return quoted;
    }
    case TokenKind::LParen: return "(";
    case TokenKind::RParen: return ")";
    case TokenKind::LBracket: return "[";
    case TokenKind::RBracket: return "]";
    case TokenKind::Comma: return ",";
    case TokenKind::Dot: return ".";
    case TokenKind::Semicolon: return ";";
    case TokenKind::Eq: return "=";
    case TokenKind::NotEq: return "!=";
    case TokenKind::Lt: return "<";
    case TokenKind::LtEq: return "<=";
    case TokenKind::Gt: return ">";
    case TokenKind::GtEq: return ">=";
    case TokenKind::Star: return "*";
    case TokenKind::Minus: return "-";
    case TokenKind::End: return "end of text";
  }
  return {};
}

std::string unexpected_token(std::string_view sql, const Token& token) {
  return "unexpected " + token_text(token) + at_position(sql, token.offset);
}

}  // namespace nyvalo::sql
