// Shared parse routines: keywords, qualified names, column types and numbers.
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "base/json_number.h"
#include "base/utf8.h"
#include "core/schema.h"
#include "sql/parser.h"

namespace nyvalo::sql::parser {

namespace {

// Shared parse routines on the token cursor: keyword checks, [ns.]table names, column types and
// the reading of number tokens. A column type is read by parse_type_at, which takes the type word,
// lets consume_type_precision append any bracketed suffix and lower-cases the result;
// check_column_type judges that text later. Number tokens become u32 or f32 values here, and
// read_f32 is the one f32 reader for both number tokens and quoted vector pieces.
// TokenCursor::enter and leave keep the nesting count that the recursive routines share.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The f32 nearest to a decimal in fixed or scientific notation without a "+" sign; none when
// it is beyond the f32 range or not a whole decimal. A value below the smallest f32 is a zero
// of its sign.
std::optional<float> read_f32(std::string_view text) {
  // from_chars takes no leading "+" and no blanks; a reading that stops before the end, as in
  // "1.5x", is refused by the next check.
  float value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value,
                                         std::chars_format::general);
  if (end != text.data() + text.size()) return std::nullopt;
  // The value is too far from zero one way or the other, and decimal_at_least_one tells which:
  // "1e50" fails, while "1e-50" becomes 0.0f and "-1e-50" becomes -0.0f.
  if (ec == std::errc::result_out_of_range) {
    if (decimal_at_least_one(text)) return std::nullopt;
    return text[0] == '-' ? -0.0f : 0.0f;
  }
  if (ec != std::errc() || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

Status TokenCursor::enter() {
  // The count rises before the test, so levels up to 128 pass and the 129th fails. After a failure
  // depth stays raised, which does no harm because the first error ends the parse.
  if (++depth > kMaxNesting) {
    return Err("statement nested too deeply (limit " + std::to_string(kMaxNesting) + ")");
  }
  return {};
}

Status expect_ident(TokenCursor& c, std::string_view keyword) {
  // The cursor moves only on a match. A Word with other text is named in the message (expected
  // FROM, got FORM); any other kind of token is not named.
  const Token& t = c.peek();
  if (t.kind == TokenKind::Word) {
    if (t.text == keyword) {
      c.advance();
      return {};
    }
    return Err("expected " + std::string(keyword) + ", got " + t.text);
  }
  return Err("expected " + std::string(keyword));
}

Result<QualifiedName> parse_qualified_table(TokenCursor& c) {
  if (!c.at(TokenKind::Word)) return Err("expected table name");
  QualifiedName name;
  name.table = base::utf8::to_lower_ascii(c.peek().text);
  c.advance();
  // With a dot the first word becomes the namespace: Users.Events gives namespace users and table
  // events.
  if (c.at(TokenKind::Dot)) {
    c.advance();
    if (!c.at(TokenKind::Word)) return Err("expected table after namespace.");
    name.namespace_name = std::move(name.table);
    name.table = base::utf8::to_lower_ascii(c.peek().text);
    c.advance();
  }
  return name;
}

Status consume_type_precision(TokenCursor& c, std::string& type) {
  TokenKind closer;
  if (c.at(TokenKind::LParen)) {
    type += '(';
    closer = TokenKind::RParen;
  } else if (c.at(TokenKind::LBracket)) {
    type += '[';
    closer = TokenKind::RBracket;
  } else {
    return {};
  }
  c.advance();
  // Items (words and integers) separated by commas: two items in a row are refused, so
  // VECTOR(3 4) never reads as VECTOR(34).
  bool after_item = false;
  while (true) {
    const Token& t = c.peek();
    if (t.kind == closer) {
      type += closer == TokenKind::RParen ? ')' : ']';
      c.advance();
      return {};
    }
    const bool item = t.kind == TokenKind::Word || t.kind == TokenKind::Integer;
    // Refused here: an item right after an item, a comma at the start, and a comma right after a
    // comma. A comma just before the closer passes and leaves an empty item, which
    // check_column_type refuses.
    if (item == after_item && (item || t.kind == TokenKind::Comma)) return Err(c.unexpected());
    switch (t.kind) {
      case TokenKind::Word: type += t.text; break;
      case TokenKind::Integer: type += t.number; break;
      case TokenKind::Comma: type += ','; break;
      default: return Err(c.unexpected());  // the end of the text included
    }
    after_item = item;
    c.advance();
  }
}

Status check_column_type(std::string_view column, std::string_view type) {
  // The type word runs up to the first bracket and is compared upper-cased, whatever case the
  // caller passes.
  const size_t open = type.find_first_of("([");
  const std::string word = base::utf8::to_upper_ascii(type.substr(0, open));
  const auto refuse = [&](std::string_view problem) {
    return Err("column " + std::string(column) + ": " + std::string(problem) + " " + std::string(type));
  };
  // An answer of Text from parse_base_type does not count as known, so the text-like words and
  // VECTOR are named one by one.
  const bool known = word == "TEXT" || word == "VARCHAR" || word == "CHAR" || word == "STRING" || word == "GRAPH" ||
                     word == "VECTOR" || core::parse_base_type(word) != core::ColumnType::Text;
  if (!known) return refuse("unknown type");
  if (open == std::string_view::npos) return {};
  // The arguments: numbers only (DECIMAL(10,2), VARCHAR(12)); a vector takes one dimension.
  std::string_view rest = type.substr(open + 1, type.size() - open - 2);
  size_t items = 0;
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    if (item.empty() || item.find_first_not_of("0123456789") != std::string_view::npos) {
      return refuse("type arguments must be numbers:");
    }
    ++items;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // The VECTOR test comes before the count, so vector(3,4) gets the vector message rather than the
  // one for too many arguments.
  if (word == "VECTOR" && (items != 1 || !core::parse_u32_decimal(type.substr(open + 1, type.size() - open - 2)))) {
    return refuse("a vector takes one dimension up to 4294967295:");
  }
  if (items > 2) return refuse("too many type arguments:");
  return {};
}

Result<std::string> parse_type_at(TokenCursor& c) {
  if (!c.at(TokenKind::Word)) return Err("expected column type");
  std::string type = c.peek().text;
  c.advance();
  NYVALO_TRY(consume_type_precision(c, type));
  return base::utf8::to_lower_ascii(type);
}

Result<uint32_t> u32_value(const Token& token, std::string_view clause) {
  // The sign is tested apart from the magnitude, so -0 is refused too: "LIMIT value out of range:
  // -0".
  if (token.negative || token.integer > std::numeric_limits<uint32_t>::max()) {
    return Err(std::string(clause) + " value out of range: " + std::string(token.number));
  }
  return static_cast<uint32_t>(token.integer);
}

Result<float> f32_value(const Token& token) {
  std::string_view text = token.number;
  // A trailing dot is dropped before reading, so 5. is read as 5; the message still shows the
  // number as written.
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  const std::optional<float> value = read_f32(text);
  if (!value) return Err("number out of range: " + std::string(token.number));
  return *value;
}

std::string number_literal_text(const Token& token) {
  if (token.kind == TokenKind::Integer) {
    std::string text = token.negative ? "-" : "";
    text += std::to_string(token.integer);
    return text;
  }
  return base::json::plain_f64_text(token.real);
}

std::optional<float> parse_vector_piece(std::string_view piece) {
  piece = base::utf8::trim(piece);
  // Ordinary decimal notation: [sign] digits [. digits] [e [sign] digits], at least one digit
  // in the mantissa.
  size_t i = 0;
  // The hand check admits .5 and 5. but refuses ".", "1e", "e5" and a second sign, before
  // from_chars sees the text.
  if (i < piece.size() && (piece[i] == '+' || piece[i] == '-')) ++i;
  size_t mantissa_digits = 0;
  while (i < piece.size() && is_digit(piece[i])) ++i, ++mantissa_digits;
  if (i < piece.size() && piece[i] == '.') {
    ++i;
    while (i < piece.size() && is_digit(piece[i])) ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return std::nullopt;
  if (i < piece.size() && (piece[i] == 'e' || piece[i] == 'E')) {
    ++i;
    if (i < piece.size() && (piece[i] == '+' || piece[i] == '-')) ++i;
    size_t exponent_digits = 0;
    while (i < piece.size() && is_digit(piece[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return std::nullopt;
  }
  if (i != piece.size()) return std::nullopt;
  // The "+" is dropped only after the grammar has passed, because read_f32 takes none: " +1.5e2 "
  // reads as 150.
  if (piece[0] == '+') piece.remove_prefix(1);
  return read_f32(piece);
}

}  // namespace nyvalo::sql::parser
