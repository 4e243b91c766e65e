/*
 * Reads JSON text in place as a pull parser: callers peek the kind of the next value, then call a
 * typed reader or walk a container one element at a time, and no tree is built. Numbers are first
 * scanned into a NumberSpan, which checks the grammar and accumulates the integer part. They are
 * then classified as exact unsigned, exact signed or nearest f64. Strings are borrowed from the
 * text unless an escape forces decoding into the cursor's scratch buffer, which the next escaped
 * string overwrites. Opening a container raises Cursor::depth, and only consuming its closing
 * bracket in next_element or next_member lowers it. Every error position is a count of consumed
 * bytes, turned into a line and column.
 */
#include "base/json_reader.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "base/json_number.h"
#include "base/json_writer.h"
#include "base/utf8.h"

namespace nyvalo::base::json {
namespace {

bool is_white(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; }
bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }

// Takes an explicit consumed-byte count rather than c.pos, so callers pass p + 1 to put the column
// on the offending byte itself. The clamp keeps a count at the end of the text within the text.
std::unexpected<base::Failure> fail_at(const Cursor& c, size_t consumed, std::string_view message) {
  return Err(error_text_at(c.text, std::min(consumed, c.text.size()), message));
}

// Extent of a number token, validated against the JSON grammar.
struct NumberSpan {
  std::string_view text;
  bool negative = false;
  bool integer = true;     // no fraction, no exponent
  bool fits_u64 = true;    // the integer part's magnitude fits u64
  uint64_t magnitude = 0;  // the integer part's magnitude, when it fits
};

// Advances p past a run of at least one digit; false when no digit stands at p.
bool skip_digits(std::string_view t, size_t& p) {
  if (p >= t.size() || !is_digit(t[p])) return false;
  do {
    ++p;
  } while (p < t.size() && is_digit(t[p]));
  return true;
}

// Scans one number at c.pos by the JSON grammar: an optional '-', then either a lone '0' or a run
// of digits, then an optional '.' with digits, then an optional exponent with its sign and digits.
// c.pos moves past the number only on success. The byte after the number is not examined, so for
// "12x" it scans "12" and leaves 'x' for the next read (expect_end, next_element).
Result<NumberSpan> scan_number(Cursor& c) {
  const std::string_view t = c.text;
  const size_t n = t.size();
  size_t p = c.pos;
  const size_t start = p;
  NumberSpan span;
  // A digit run was required at p: EOF or the offending character.
  auto bad_digits = [&]() {
    // Running out of text reports the end of the text; any other byte is reported at its own
    // column, e.g. "1.x" fails "invalid number" at column 3.
    return p >= n ? fail_at(c, n, "EOF while parsing a value") : fail_at(c, p + 1, "invalid number");
  };
  if (p < n && t[p] == '-') {
    span.negative = true;
    ++p;
  }
  // A leading zero must stand alone: "0" and "-0" scan with magnitude 0, while "01" fails at the
  // column of the '1'.
  if (p < n && t[p] == '0') {
    ++p;
    if (p < n && is_digit(t[p])) return fail_at(c, p + 1, "invalid number");
  } else {
    if (p >= n || !is_digit(t[p])) return bad_digits();
    // Integer part, accumulated while scanning.
    uint64_t v = 0;
    bool fits = true;
    do {
      uint64_t d = static_cast<uint64_t>(t[p] - '0');
      // fits stays false after the first overflow, and the value left in v is then meaningless, so
      // fits_u64 must gate every use of magnitude. "18446744073709551615" (2^64-1) still fits;
      // "18446744073709551616" does not.
      fits = fits && !__builtin_mul_overflow(v, 10, &v) && !__builtin_add_overflow(v, d, &v);
      ++p;
    } while (p < n && is_digit(t[p]));
    span.magnitude = v;
    span.fits_u64 = fits;
  }
  if (p < n && t[p] == '.') {
    span.integer = false;
    ++p;
    if (!skip_digits(t, p)) return bad_digits();
  }
  if (p < n && (t[p] == 'e' || t[p] == 'E')) {
    span.integer = false;
    ++p;
    if (p < n && (t[p] == '+' || t[p] == '-')) ++p;
    if (!skip_digits(t, p)) return bad_digits();
  }
  c.pos = p;
  span.text = t.substr(start, p - start);
  return span;
}

// True when an out-of-range decimal lies above the range (overflow) rather than below it.
bool is_large_magnitude(std::string_view text) {
  // position is the decimal exponent of the leading significant digit plus one, so the value lies
  // in [10^(position+exponent-1), 10^(position+exponent)). A positive sum means at least 1, which
  // can only be out of range above. "1e400" gives 1 + 400 = 401, too large; "0.001e-400" gives -2
  // - 400 = -402, too small.
  size_t p = 0;
  if (p < text.size() && text[p] == '-') ++p;
  int64_t position = 0;  // decimal exponent of the first non-zero digit, plus one
  bool seen_nonzero = false;
  bool in_fraction = false;
  int64_t leading_fraction_zeros = 0;
  int64_t integer_digits = 0;
  for (; p < text.size() && text[p] != 'e' && text[p] != 'E'; ++p) {
    char ch = text[p];
    if (ch == '.') {
      in_fraction = true;
      continue;
    }
    if (!in_fraction) {
      if (seen_nonzero || ch != '0') {
        seen_nonzero = true;
        ++integer_digits;
      }
    } else if (!seen_nonzero) {
      if (ch == '0') {
        ++leading_fraction_zeros;
      } else {
        seen_nonzero = true;
      }
    }
  }
  // All digits are zero: the value is never above the range, so the caller yields zero.
  if (!seen_nonzero) return false;
  position = integer_digits > 0 ? integer_digits : -leading_fraction_zeros;
  int64_t exponent = 0;
  if (p < text.size()) {
    ++p;
    bool negative = false;
    if (p < text.size() && (text[p] == '+' || text[p] == '-')) negative = text[p++] == '-';
    // The clamp keeps exponent * 10 from overflowing int64 when the exponent has many digits; 1e9
    // is far beyond any exponent a float can hold.
    for (; p < text.size(); ++p) exponent = std::min<int64_t>(exponent * 10 + (text[p] - '0'), 1'000'000'000);
    if (negative) exponent = -exponent;
  }
  return position + exponent > 0;
}

// Parses the already validated span with from_chars. Above the range it fails "number out of
// range" at the cursor, which already sits after the number. Below the range it becomes zero with
// the sign as written, so "-1e-400" reads as -0.0.
Result<double> span_to_f64(const Cursor& c, const NumberSpan& span) {
  double v = 0;
  auto [ptr, ec] = std::from_chars(span.text.data(), span.text.data() + span.text.size(), v);
  (void)ptr;
  if (ec == std::errc::result_out_of_range) {
    if (is_large_magnitude(span.text)) return fail(c, "number out of range");
    return span.negative ? -0.0 : 0.0;
  }
  return v;
}

// Keeps integers exact. A span with no fraction or exponent whose magnitude fit u64 becomes
// kUnsigned when non-negative, or kSigned when negative and at most 2^63; "-0" becomes kSigned 0.
// Anything else, such as "1.0" or "-9223372036854775809", becomes kFloat through span_to_f64.
Result<Number> span_to_number(const Cursor& c, const NumberSpan& span) {
  Number number;
  if (span.integer) {
    const uint64_t magnitude = span.magnitude;
    if (span.fits_u64) {
      if (!span.negative) {
        number.kind = Number::Kind::kUnsigned;
        number.u = magnitude;
        return number;
      }
      if (magnitude <= uint64_t{1} << 63) {
        number.kind = Number::Kind::kSigned;
        // 2^63 is handled apart because it does not fit int64_t before negation, so the minimum is
        // written directly.
        number.i = magnitude == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                                    : -static_cast<int64_t>(magnitude);
        return number;
      }
    }
  }
  NYVALO_ASSIGN_OR_RETURN(double f, span_to_f64(c, span));
  number.kind = Number::Kind::kFloat;
  number.f = f;
  return number;
}

// Floats are shown through f64_text, so 1.5 shows as "floating point `1.5`" and 2.0 as "floating
// point `2.0`".
std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::kUnsigned:
      return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::kSigned:
      return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::kFloat:
      break;
  }
  return "floating point `" + f64_text(n.f) + "`";
}

// peek_token chose the token from its first byte only, so the whole literal is checked here byte
// by byte. "nul" fails at the end of the text and "nulx" at the column of 'x'. Bytes after the
// literal are not checked, so "nullx" leaves 'x' for the next read.
Status expect_literal(Cursor& c, std::string_view literal) {
  const std::string_view t = c.text;
  for (char want : literal) {
    if (c.pos >= t.size()) return fail_at(c, t.size(), "EOF while parsing a value");
    if (t[c.pos] != want) return fail_at(c, c.pos + 1, "expected ident");
    ++c.pos;
  }
  return {};
}

// Reads exactly four hex digits of either case, most significant first ("00e9" gives 0xE9),
// advancing p past each one. On a bad digit, p is left at that digit and the error points at its
// column.
Status append_hex4(Cursor& c, size_t& p, uint32_t& out) {
  const std::string_view t = c.text;
  uint32_t v = 0;
  for (int k = 0; k < 4; ++k, ++p) {
    if (p >= t.size()) return fail_at(c, t.size(), "EOF while parsing a string");
    char ch = t[p];
    uint32_t d;
    if (ch >= '0' && ch <= '9') {
      d = static_cast<uint32_t>(ch - '0');
    } else if (ch >= 'a' && ch <= 'f') {
      d = static_cast<uint32_t>(ch - 'a' + 10);
    } else if (ch >= 'A' && ch <= 'F') {
      d = static_cast<uint32_t>(ch - 'A' + 10);
    } else {
      return fail_at(c, p + 1, "invalid escape");
    }
    v = v * 16 + d;
  }
  out = v;
  return {};
}

// Reads the string starting at c.pos (which holds the opening quote).
Result<std::string_view> scan_string(Cursor& c) {
  // The inner loop skips plain printable ASCII in bulk. A string without escapes returns a view
  // straight into the text. At the first backslash, scratch is cleared, so a view taken from it
  // earlier no longer holds its string. From then on, each plain run between escapes is appended
  // to scratch as one block. Bytes from 0x80 up are only validated as UTF-8 and kept unchanged.
  const std::string_view t = c.text;
  const size_t n = t.size();
  size_t p = c.pos + 1;
  const size_t start = p;
  size_t run = p;  // start of the bytes not yet copied to scratch
  bool unescaped = false;
  while (true) {
    while (p < n) {
      unsigned char b = static_cast<unsigned char>(t[p]);
      if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
      ++p;
    }
    if (p >= n) return fail_at(c, n, "EOF while parsing a string");
    unsigned char b = static_cast<unsigned char>(t[p]);
    if (b == '"') {
      c.pos = p + 1;
      if (!unescaped) return t.substr(start, p - start);
      // Flushes the last plain run before the closing quote.
      c.scratch.append(t.substr(run, p - run));
      return std::string_view(c.scratch);
    }
    if (b >= 0x80) {
      size_t q = p;
      // decode_next moves q past one whole UTF-8 sequence; an invalid sequence is reported at the
      // column of its first byte.
      if (utf8::decode_next(t, q) == utf8::kInvalid) {
        return fail_at(c, p + 1, "invalid unicode code point");
      }
      p = q;
      continue;
    }
    if (b < 0x20) {
      return fail_at(c, p + 1, "control character (\\u0000-\\u001F) found while parsing a string");
    }
    // Backslash: from here on the contents are assembled in scratch.
    if (!unescaped) {
      unescaped = true;
      c.scratch.clear();
    }
    c.scratch.append(t.substr(run, p - run));
    ++p;
    if (p >= n) return fail_at(c, n, "EOF while parsing a string");
    char esc = t[p++];
    switch (esc) {
      case '"': c.scratch.push_back('"'); break;
      case '\\': c.scratch.push_back('\\'); break;
      case '/': c.scratch.push_back('/'); break;
      case 'b': c.scratch.push_back('\b'); break;
      case 'f': c.scratch.push_back('\f'); break;
      case 'n': c.scratch.push_back('\n'); break;
      case 'r': c.scratch.push_back('\r'); break;
      case 't': c.scratch.push_back('\t'); break;
      case 'u': {
        uint32_t cp = 0;
        NYVALO_TRY(append_hex4(c, p, cp));
        // A low surrogate is only allowed after a high one, so one met first is rejected; the
        // error column is that of the escape's last hex digit.
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return fail_at(c, p, "lone trailing surrogate in hex escape");
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (p + 1 >= n || t[p] != '\\' || t[p + 1] != 'u') {
            return fail_at(c, p, "lone leading surrogate in hex escape");
          }
          p += 2;
          uint32_t low = 0;
          NYVALO_TRY(append_hex4(c, p, low));
          if (low < 0xDC00 || low > 0xDFFF) {
            return fail_at(c, p, "lone leading surrogate in hex escape");
          }
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        utf8::append(c.scratch, static_cast<int32_t>(cp));
        break;
      }
      default:
        return fail_at(c, p, "invalid escape");
    }
    // The next plain run starts after the escape just decoded.
    run = p;
  }
}

Status open_container(Cursor& c) {
  // The bracket is consumed before the limit check, so the error column points at the bracket that
  // would open level 129.
  ++c.pos;
  if (++c.depth > kMaxDepth) return fail(c, "recursion limit exceeded");
  return {};
}

// Reads an integer into T with exact range checks, reporting the position after the whole number.
// For u8, "256" fails "invalid value: integer `256`, expected u8"; for u32, "-1" fails the same
// way, and "1.0" fails "invalid type: floating point `1.0`, expected u32". Integers too large for
// u64 or i64 arrive as kFloat but keep span.integer, so they fail as invalid values shown as
// written.
template <class T>
Result<T> read_integer(Cursor& c, std::string_view type_name) {
  NYVALO_ASSIGN_OR_RETURN(Token tok, peek_token(c));
  if (tok != Token::kNumber) return invalid_type(c, type_name);
  NYVALO_ASSIGN_OR_RETURN(NumberSpan span, scan_number(c));
  NYVALO_ASSIGN_OR_RETURN(Number number, span_to_number(c, span));
  auto invalid_value = [&](std::string_view shown) {
    return fail(c, "invalid value: integer `" + std::string(shown) + "`, expected " +
                       std::string(type_name));
  };
  switch (number.kind) {
    case Number::Kind::kUnsigned:
      if (number.u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        return invalid_value(span.text);
      }
      return static_cast<T>(number.u);
    case Number::Kind::kSigned:
      // Only kSigned values below zero need checking; "-0" arrives as 0 and reads as 0 even into
      // an unsigned type.
      if (number.i < 0 &&
          (!std::is_signed_v<T> || number.i < static_cast<int64_t>(std::numeric_limits<T>::min()))) {
        return invalid_value(span.text);
      }
      return static_cast<T>(number.i);
    case Number::Kind::kFloat:
      break;
  }
  if (span.integer) return invalid_value(span.text);
  return fail(c, "invalid type: " + describe_number(number) + ", expected " +
                     std::string(type_name));
}

}  // namespace

// ---- errors ------------------------------------------------------------------------------

std::string error_text_at(std::string_view text, size_t consumed, std::string_view message) {
  consumed = std::min(consumed, text.size());
  std::string_view before = text.substr(0, consumed);
  size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  size_t last_break = before.rfind('\n');
  size_t column = last_break == std::string_view::npos ? consumed : consumed - last_break - 1;
  std::string out(message);
  out += " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(column);
  return out;
}

std::string error_text(const Cursor& c, std::string_view message) {
  return error_text_at(c.text, c.pos, message);
}

std::unexpected<base::Failure> fail(const Cursor& c, std::string_view message) {
  return Err(error_text(c, message));
}

// Consumes the offending value before reporting, so the position lands after it, and describes
// that value in the message. A malformed scalar, such as a bad number or an unterminated string,
// returns its own scan error instead.
std::unexpected<base::Failure> invalid_type(Cursor& c, std::string_view expected) {
  NYVALO_ASSIGN_OR_RETURN(Token tok, peek_token(c));
  std::string found;
  switch (tok) {
    case Token::kNull:
      NYVALO_TRY(expect_literal(c, "null"));
      found = "null";
      break;
    case Token::kTrue:
    case Token::kFalse: {
      bool value = tok == Token::kTrue;
      NYVALO_TRY(expect_literal(c, value ? "true" : "false"));
      found = value ? "boolean `true`" : "boolean `false`";
      break;
    }
    case Token::kNumber: {
      NYVALO_ASSIGN_OR_RETURN(NumberSpan span, scan_number(c));
      NYVALO_ASSIGN_OR_RETURN(Number number, span_to_number(c, span));
      found = describe_number(number);
      break;
    }
    case Token::kString: {
      NYVALO_ASSIGN_OR_RETURN(std::string_view s, scan_string(c));
      found = "string ";
      append_escaped(found, s);
      break;
    }
    case Token::kArray:
      // Only the bracket is consumed, without open_container, so depth is not raised for a
      // container that is never closed.
      ++c.pos;
      found = "sequence";
      break;
    case Token::kObject:
      ++c.pos;
      found = "map";
      break;
  }
  return fail(c, "invalid type: " + found + ", expected " + std::string(expected));
}

// ---- tokens ------------------------------------------------------------------------------

void skip_white_space(Cursor& c) {
  while (c.pos < c.text.size() && is_white(c.text[c.pos])) ++c.pos;
}

// Moves c.pos past white space even though the value itself is left unconsumed. A number is
// recognized only by '-' or a digit, so ".5" or "+1" fail "expected value" at their first byte.
Result<Token> peek_token(Cursor& c) {
  skip_white_space(c);
  if (c.pos >= c.text.size()) return fail(c, "EOF while parsing a value");
  switch (c.text[c.pos]) {
    case 'n': return Token::kNull;
    case 't': return Token::kTrue;
    case 'f': return Token::kFalse;
    case '"': return Token::kString;
    case '[': return Token::kArray;
    case '{': return Token::kObject;
    case '-': return Token::kNumber;
    default:
      if (is_digit(c.text[c.pos])) return Token::kNumber;
      return fail_at(c, c.pos + 1, "expected value");
  }
}

// Meant for after the top-level value: "1 2" fails "trailing characters" at column 3.
Status expect_end(Cursor& c) {
  skip_white_space(c);
  if (c.pos < c.text.size()) return fail_at(c, c.pos + 1, "trailing characters");
  return {};
}

// ---- scalars -----------------------------------------------------------------------------

Result<uint64_t> read_u64(Cursor& c) { return read_integer<uint64_t>(c, "u64"); }
Result<int64_t> read_i64(Cursor& c) { return read_integer<int64_t>(c, "i64"); }
Result<uint32_t> read_u32(Cursor& c) { return read_integer<uint32_t>(c, "u32"); }
Result<int32_t> read_i32(Cursor& c) { return read_integer<int32_t>(c, "i32"); }
Result<uint16_t> read_u16(Cursor& c) { return read_integer<uint16_t>(c, "u16"); }
Result<uint8_t> read_u8(Cursor& c) { return read_integer<uint8_t>(c, "u8"); }

// Unlike read_integer, this accepts integers of any size: beyond u64 or i64 they come back as
// kFloat.
Result<Number> read_number(Cursor& c) {
  NYVALO_ASSIGN_OR_RETURN(Token tok, peek_token(c));
  if (tok != Token::kNumber) return invalid_type(c, "a number");
  NYVALO_ASSIGN_OR_RETURN(NumberSpan span, scan_number(c));
  return span_to_number(c, span);
}

Result<double> read_f64(Cursor& c) {
  NYVALO_ASSIGN_OR_RETURN(Token tok, peek_token(c));
  if (tok != Token::kNumber) return invalid_type(c, "f64");
  NYVALO_ASSIGN_OR_RETURN(NumberSpan span, scan_number(c));
  return span_to_f64(c, span);
}

// Parses the decimal straight to f32, which gives the nearest f32; going through f64 first would
// round twice and could land on a different value.
Result<float> read_f32(Cursor& c) {
  NYVALO_ASSIGN_OR_RETURN(Token tok, peek_token(c));
  if (tok != Token::kNumber) return invalid_type(c, "f32");
  NYVALO_ASSIGN_OR_RETURN(NumberSpan span, scan_number(c));
  float v = 0;
  const char* first = span.text.data();
  auto [ptr, ec] = std::from_chars(first, first + span.text.size(), v);
  (void)ptr;
  if (ec == std::errc::result_out_of_range) {
    // Below the f32 range the result is zero with the sign as written.
    if (!is_large_magnitude(span.text)) return span.negative ? -0.0f : 0.0f;
    // Beyond the f32 range: infinity, unless the decimal is beyond the f64 range as well.
    NYVALO_TRY(span_to_f64(c, span));
    return span.negative ? -std::numeric_limits<float>::infinity()
                          : std::numeric_limits<float>::infinity();
  }
  return v;
}

Result<bool> read_bool(Cursor& c) {
  NYVALO_ASSIGN_OR_RETURN(Token tok, peek_token(c));
  if (tok == Token::kTrue || tok == Token::kFalse) {
    bool value = tok == Token::kTrue;
    NYVALO_TRY(expect_literal(c, value ? "true" : "false"));
    return value;
  }
  return invalid_type(c, "a boolean");
}

Status read_null(Cursor& c) {
  NYVALO_ASSIGN_OR_RETURN(Token tok, peek_token(c));
  if (tok != Token::kNull) return invalid_type(c, "null");
  return expect_literal(c, "null");
}

Result<std::string_view> read_string_view(Cursor& c) {
  NYVALO_ASSIGN_OR_RETURN(Token tok, peek_token(c));
  if (tok != Token::kString) return invalid_type(c, "a string");
  return scan_string(c);
}

// Copies the view, so the result survives later reads that reuse scratch.
Result<std::string> read_string(Cursor& c) {
  NYVALO_ASSIGN_OR_RETURN(std::string_view s, read_string_view(c));
  return std::string(s);
}

// For any value other than null this only peeks, so the cursor stays on the value (after white
// space) for the next reader; the end of the text still fails.
Result<bool> take_null(Cursor& c) {
  NYVALO_ASSIGN_OR_RETURN(Token tok, peek_token(c));
  if (tok != Token::kNull) return false;
  NYVALO_TRY(expect_literal(c, "null"));
  return true;
}

// Recurses once per nesting level, bounded by the depth limit in open_container. Everything
// skipped is still validated, so malformed JSON inside an ignored value fails.
Status skip_value(Cursor& c) {
  NYVALO_ASSIGN_OR_RETURN(Token tok, peek_token(c));
  switch (tok) {
    case Token::kNull: return expect_literal(c, "null");
    case Token::kTrue: return expect_literal(c, "true");
    case Token::kFalse: return expect_literal(c, "false");
    case Token::kNumber: {
      NYVALO_TRY(scan_number(c));
      return {};
    }
    case Token::kString: {
      NYVALO_TRY(scan_string(c));
      return {};
    }
    case Token::kArray: {
      NYVALO_TRY(open_container(c));
      ListState state;
      while (true) {
        NYVALO_ASSIGN_OR_RETURN(bool more, next_element(c, state));
        if (!more) return {};
        NYVALO_TRY(skip_value(c));
      }
    }
    case Token::kObject: {
      NYVALO_TRY(open_container(c));
      ListState state;
      std::string_view key;
      while (true) {
        NYVALO_ASSIGN_OR_RETURN(bool more, next_member(c, state, key));
        if (!more) return {};
        NYVALO_TRY(skip_value(c));
      }
    }
  }
  return {};
}

// ---- containers --------------------------------------------------------------------------

Status begin_array(Cursor& c, std::string_view expected) {
  NYVALO_ASSIGN_OR_RETURN(Token tok, peek_token(c));
  if (tok != Token::kArray) return invalid_type(c, expected);
  return open_container(c);
}

// state.first tells the first element, which needs no comma, from later ones. "[]" answers false
// at once, and "[1,]" fails "trailing comma" at the ']'. "[,1]" answers true, and the element
// reader then fails "expected value" at the ','.
Result<bool> next_element(Cursor& c, ListState& state) {
  skip_white_space(c);
  const std::string_view t = c.text;
  if (c.pos >= t.size()) return fail(c, "EOF while parsing a list");
  if (t[c.pos] == ']') {
    ++c.pos;
    --c.depth;
    return false;
  }
  if (state.first) {
    state.first = false;
    return true;
  }
  if (t[c.pos] != ',') return fail_at(c, c.pos + 1, "expected `,` or `]`");
  ++c.pos;
  skip_white_space(c);
  if (c.pos < t.size() && t[c.pos] == ']') return fail_at(c, c.pos + 1, "trailing comma");
  return true;
}

Status begin_object(Cursor& c, std::string_view expected) {
  NYVALO_ASSIGN_OR_RETURN(Token tok, peek_token(c));
  if (tok != Token::kObject) return invalid_type(c, expected);
  return open_container(c);
}

// Applies the same comma rules as next_element, then requires a string key and its ':'. It leaves
// the cursor just after the colon for the value reader. The key view may point into scratch, which
// strings in the value can overwrite.
Result<bool> next_member(Cursor& c, ListState& state, std::string_view& key) {
  skip_white_space(c);
  const std::string_view t = c.text;
  if (c.pos >= t.size()) return fail(c, "EOF while parsing an object");
  if (t[c.pos] == '}') {
    ++c.pos;
    --c.depth;
    return false;
  }
  if (state.first) {
    state.first = false;
  } else {
    if (t[c.pos] != ',') return fail_at(c, c.pos + 1, "expected `,` or `}`");
    ++c.pos;
    skip_white_space(c);
    if (c.pos >= t.size()) return fail(c, "EOF while parsing an object");
    if (t[c.pos] == '}') return fail_at(c, c.pos + 1, "trailing comma");
  }
  if (t[c.pos] != '"') return fail_at(c, c.pos + 1, "key must be a string");
  NYVALO_ASSIGN_OR_RETURN(std::string_view k, scan_string(c));
  key = k;
  // read_variant uses this to report an extra member at the end of its key.
  c.key_end = c.pos;
  skip_white_space(c);
  if (c.pos >= t.size()) return fail(c, "EOF while parsing an object");
  if (t[c.pos] != ':') return fail_at(c, c.pos + 1, "expected `:`");
  ++c.pos;
  return true;
}

// Accepts "Name" or {"Name": null}. The name is matched before the value is examined, so {"Bad":
// 1} reports the unknown name rather than the value's type. An object with a second member fails
// "expected `}`" at the end of that second key, and {} fails as an invalid type map.
Result<size_t> read_variant(Cursor& c, std::string_view enum_name,
                            std::span<const std::string_view> names) {
  auto match = [&](std::string_view name) -> Result<size_t> {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return fail(c, "unknown variant `" + std::string(name) + "`, expected " +
                       expected_names(names));
  };
  NYVALO_ASSIGN_OR_RETURN(Token tok, peek_token(c));
  if (tok == Token::kString) {
    NYVALO_ASSIGN_OR_RETURN(std::string_view s, scan_string(c));
    return match(s);
  }
  if (tok != Token::kObject) return invalid_type(c, "enum " + std::string(enum_name));
  // {"Name": null}: a unit variant written as a one-member object.
  NYVALO_TRY(open_container(c));
  ListState state;
  std::string_view key;
  NYVALO_ASSIGN_OR_RETURN(bool more, next_member(c, state, key));
  if (!more) return fail(c, "invalid type: map, expected enum " + std::string(enum_name));
  Result<size_t> index = match(key);
  if (!index) return index;
  NYVALO_ASSIGN_OR_RETURN(const bool is_null, take_null(c));
  if (!is_null) return invalid_type(c, "unit variant");
  NYVALO_ASSIGN_OR_RETURN(more, next_member(c, state, key));
  if (more) return fail_at(c, c.key_end, "expected `}`");
  return index;
}

std::string expected_names(std::span<const std::string_view> names) {
  std::string out;
  auto quoted = [&](std::string_view name) {
    out += '`';
    out += name;
    out += '`';
  };
  switch (names.size()) {
    case 0:
      return "there are no variants";
    case 1:
      quoted(names[0]);
      return out;
    case 2:
      quoted(names[0]);
      out += " or ";
      quoted(names[1]);
      return out;
    default:
      out = "one of ";
      for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        quoted(names[i]);
      }
      return out;
  }
}

}  // namespace nyvalo::base::json
