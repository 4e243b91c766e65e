#include "sql/lexer.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace nyvalo::sql {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_word_char(char c) { return is_word_start(c) || is_digit(c); }
char upper_ascii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }


// Reads the number starting at `pos` (a digit, or a "-" before a digit). Sets `pos` past the
// run. Returns false when the run gives no token (two dots); fails when it is out of range.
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
  const std::string_view written = sql.substr(start, pos - start);
  const std::string_view digits = sql.substr(digits_start, pos - digits_start);
  out.number = written;
  out.negative = negative;
  if (dots == 0) {
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) {
      return Err("number out of range: " + std::string(written));
    }
    out.kind = TokenKind::Integer;
    out.integer = value;
    return true;
  }
  // "3." is 3.0: the part before a trailing dot is read.
  std::string_view readable = written;
  if (readable.back() == '.') readable.remove_suffix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(readable.data(), readable.data() + readable.size(), value,
                                         std::chars_format::fixed);
  if (ec == std::errc::result_out_of_range) {
    // A run of digits below the smallest f64 reads as zero; only a large one is out of range.
    const size_t point = digits.find('.');
    const std::string_view whole = digits.substr(0, point);
    if (whole.find_first_not_of('0') != std::string_view::npos) {
      return Err("number out of range: " + std::string(written));
    }
    value = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || end != readable.data() + readable.size() || !std::isfinite(value)) {
    return Err("number out of range: " + std::string(written));
  }
  out.kind = TokenKind::Float;
  out.real = value;
  return true;
}

// Content of the quoted literal whose opening quote is at `pos`; moves `pos` past its end.
std::string read_quoted(std::string_view sql, size_t& pos) {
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
  // Unterminated: the whole rest, doubled quotes kept as written.
  return std::string(sql.substr(start));
}

}  // namespace

Result<std::vector<Token>> tokenize(std::string_view sql) {
  std::vector<Token> tokens;
  tokens.reserve(sql.size() / 4 + 2);
  size_t pos = 0;
  const size_t n = sql.size();
  while (pos < n) {
    const char c = sql[pos];
    switch (c) {
      case ' ': case '\t': case '\n': case '\f': case '\r':
        ++pos;
        continue;
      case '\'': {
        Token& t = tokens.emplace_back();
        t.kind = TokenKind::Quoted;
        t.text = read_quoted(sql, pos);
        continue;
      }
      case '(': tokens.emplace_back().kind = TokenKind::LParen; ++pos; continue;
      case ')': tokens.emplace_back().kind = TokenKind::RParen; ++pos; continue;
      case '[': tokens.emplace_back().kind = TokenKind::LBracket; ++pos; continue;
      case ']': tokens.emplace_back().kind = TokenKind::RBracket; ++pos; continue;
      case ',': tokens.emplace_back().kind = TokenKind::Comma; ++pos; continue;
      case '.': tokens.emplace_back().kind = TokenKind::Dot; ++pos; continue;
      case ';': tokens.emplace_back().kind = TokenKind::Semicolon; ++pos; continue;
      case '=': tokens.emplace_back().kind = TokenKind::Eq; ++pos; continue;
      case '*': tokens.emplace_back().kind = TokenKind::Star; ++pos; continue;
      case '<':
      case '>': {
        const bool with_eq = pos + 1 < n && sql[pos + 1] == '=';
        const TokenKind kind = c == '<' ? (with_eq ? TokenKind::LtEq : TokenKind::Lt)
                                        : (with_eq ? TokenKind::GtEq : TokenKind::Gt);
        tokens.emplace_back().kind = kind;
        pos += with_eq ? 2 : 1;
        continue;
      }
      case '!':
        if (pos + 1 < n && sql[pos + 1] == '=') {
          tokens.emplace_back().kind = TokenKind::NotEq;
          pos += 2;
        } else {
          ++pos;
        }
        continue;
      case '-':
        if (pos + 1 < n && sql[pos + 1] == '-') {  // comment to the end of the line
          const size_t eol = sql.find('\n', pos);
          pos = eol == std::string_view::npos ? n : eol + 1;
          continue;
        }
        if (pos + 1 < n && is_digit(sql[pos + 1])) break;  // a negative number
        tokens.emplace_back().kind = TokenKind::Minus;
        ++pos;
        continue;
      case '/':
        if (pos + 1 < n && sql[pos + 1] == '*') {
          const size_t close = sql.find("*/", pos + 2);
          pos = close == std::string_view::npos ? n : close + 2;
        } else {
          ++pos;
        }
        continue;
      default:
        break;
    }
    if (is_digit(c) || c == '-') {
      Token& t = tokens.emplace_back();
      NYVALO_ASSIGN_OR_RETURN(const bool made, read_number(sql, pos, t));
      if (!made) tokens.pop_back();
      continue;
    }
    if (is_word_start(c)) {
      const size_t start = pos;
      while (pos < n && is_word_char(sql[pos])) ++pos;
      Token& t = tokens.emplace_back();
      t.kind = TokenKind::Word;
      t.text.resize(pos - start);
      for (size_t i = start; i < pos; ++i) t.text[i - start] = upper_ascii(sql[i]);
      continue;
    }
    ++pos;  // no token starts with this byte
  }
  tokens.emplace_back().kind = TokenKind::End;
  return tokens;
}

}  // namespace nyvalo::sql
