// Pull reader over JSON text: a cursor, typed value readers and container walkers.
//
// Every reader error is a message followed by " at line {} column {}" (1-based; the column of
// the last character consumed when the error was detected). Nesting of arrays and objects is
// limited to kMaxDepth levels in every walker, including skipping. No reader allocates from a
// count found in the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"

namespace nyvalo::base::json {

inline constexpr int kMaxDepth = 128;

// Read position in a JSON text. The text is borrowed and must outlive the cursor; `scratch`
// holds the last string that needed unescaping (see read_string_view).
struct Cursor {
  std::string_view text;
  size_t pos = 0;    // next byte to consume
  int depth = 0;     // arrays and objects currently open
  size_t key_end = 0;  // position just after the closing quote of the last key read
  std::string scratch;

  explicit Cursor(std::string_view t) : text(t) {}
};

// Kind of the next value, decided by its first character.
enum class Token : uint8_t { kNull, kFalse, kTrue, kNumber, kString, kArray, kObject };

// Progress through one array or object while walking it with next_element / next_member.
struct ListState {
  bool first = true;
};

// ---- errors ------------------------------------------------------------------------------

// The message with the cursor's position appended: "{message} at line {} column {}".
std::string error_text(const Cursor& c, std::string_view message);
// Same, wrapped as a failed result.
std::unexpected<base::Failure> fail(const Cursor& c, std::string_view message);
// The message with the position `consumed` (bytes of the text consumed) appended.
std::string error_text_at(std::string_view text, size_t consumed, std::string_view message);

// "invalid type: {found}, expected {expected}", the found value described by its first
// token ("string \"abc\"", "integer `5`", "floating point `1.5`", "boolean `true`", "null",
// "sequence", "map"). Consumes a scalar value whole, or the opening bracket of a container.
std::unexpected<base::Failure> invalid_type(Cursor& c, std::string_view expected);

// ---- tokens ------------------------------------------------------------------------------

// Skips white space (space, tab, line feed, carriage return).
void skip_white_space(Cursor& c);
// Kind of the next value after white space, without consuming it; "EOF while parsing a value"
// at the end of the text, "expected value" before any other character.
Result<Token> peek_token(Cursor& c);
// Fails with "trailing characters" when anything but white space follows.
Status expect_end(Cursor& c);

// ---- scalars -----------------------------------------------------------------------------

Result<uint64_t> read_u64(Cursor& c);  // 0 .. 2^64-1, exactly
Result<int64_t> read_i64(Cursor& c);   // -2^63 .. 2^63-1, exactly
Result<uint32_t> read_u32(Cursor& c);
Result<int32_t> read_i32(Cursor& c);
Result<uint16_t> read_u16(Cursor& c);
Result<uint8_t> read_u8(Cursor& c);
Result<float> read_f32(Cursor& c);     // nearest f32 to the decimal; any JSON number
Result<double> read_f64(Cursor& c);    // nearest f64 to the decimal; any JSON number
Result<bool> read_bool(Cursor& c);
Status read_null(Cursor& c);
Result<std::string> read_string(Cursor& c);
// The string's contents, borrowed from the text when it holds no escape, otherwise from
// c.scratch; valid until the next read from the cursor.
Result<std::string_view> read_string_view(Cursor& c);

// A JSON number as written: an exact integer when it has no fraction or exponent and fits
// u64 (non-negative) or i64 (negative), else the nearest f64.
struct Number {
  enum class Kind : uint8_t { kUnsigned, kSigned, kFloat };
  Kind kind = Kind::kUnsigned;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
};
// Any JSON number ("number out of range" beyond the f64 range); other types fail with the
// invalid-type error expecting "a number".
Result<Number> read_number(Cursor& c);

// Consumes `null` and answers true, or consumes nothing and answers false.
Result<bool> take_null(Cursor& c);

// Skips one value of any kind (nesting limited).
Status skip_value(Cursor& c);

// ---- containers --------------------------------------------------------------------------

// Consumes '[' (else the invalid-type error with `expected`) and opens a nesting level.
Status begin_array(Cursor& c, std::string_view expected);
// True with the cursor before the next element, or false after consuming ']' (closing the
// nesting level).
Result<bool> next_element(Cursor& c, ListState& state);

// Consumes '{' (else the invalid-type error with `expected`) and opens a nesting level.
Status begin_object(Cursor& c, std::string_view expected);
// Reads the next key and its ':' into `key` (see read_string_view for its lifetime) and
// answers true, or answers false after consuming '}' (closing the nesting level).
Result<bool> next_member(Cursor& c, ListState& state, std::string_view& key);

// Enumeration given as a JSON string (or an object of one member whose key is the name and
// whose value is null): the index of the matching name, case-sensitive. Another name fails
// "unknown variant `{}`, expected {}" (names listed by expected_names); another type fails
// with the invalid-type error expecting "enum {enum_name}".
Result<size_t> read_variant(Cursor& c, std::string_view enum_name,
                            std::span<const std::string_view> names);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"; "there are no variants" for none.
std::string expected_names(std::span<const std::string_view> names);

// Walks an array, calling on_element(Cursor&) -> Status with the cursor at each element.
template <class F>
Status read_array(Cursor& c, F&& on_element) {
  NYVALO_TRY(begin_array(c, "a sequence"));
  ListState state;
  while (true) {
    NYVALO_ASSIGN_OR_RETURN(bool more, next_element(c, state));
    if (!more) return {};
    NYVALO_TRY(on_element(c));
  }
}

// Array of T, each element read by read_item(Cursor&) -> Result<T>.
template <class T, class F>
Result<std::vector<T>> read_vector(Cursor& c, F&& read_item) {
  std::vector<T> out;
  NYVALO_TRY(read_array(c, [&](Cursor& cur) -> Status {
    NYVALO_ASSIGN_OR_RETURN(T item, read_item(cur));
    out.push_back(std::move(item));
    return {};
  }));
  return out;
}

// Appends the elements of an array to `out` (reuses its capacity).
template <class T, class F>
Status read_vector_into(Cursor& c, std::vector<T>& out, F&& read_item) {
  return read_array(c, [&](Cursor& cur) -> Status {
    NYVALO_ASSIGN_OR_RETURN(T item, read_item(cur));
    out.push_back(std::move(item));
    return {};
  });
}

// Walks an object, calling on_member(std::string_view key, Cursor&) -> Status with the cursor
// at each member's value. The key is valid only during the call.
template <class F>
Status read_object(Cursor& c, F&& on_member) {
  NYVALO_TRY(begin_object(c, "a map"));
  ListState state;
  std::string_view key;
  while (true) {
    NYVALO_ASSIGN_OR_RETURN(bool more, next_member(c, state, key));
    if (!more) return {};
    std::string owned_key(key);  // the value may reuse the scratch buffer
    NYVALO_TRY(on_member(std::string_view(owned_key), c));
  }
}

// Object read into a map from string to T (any map with insert_or_assign); a key given twice
// keeps its last value.
template <class Map, class F>
Result<Map> read_string_map(Cursor& c, F&& read_item) {
  Map out;
  NYVALO_TRY(read_object(c, [&](std::string_view key, Cursor& cur) -> Status {
    NYVALO_ASSIGN_OR_RETURN(auto item, read_item(cur));
    out.insert_or_assign(std::string(key), std::move(item));
    return {};
  }));
  return out;
}

// null reads as none, anything else through read_item(Cursor&) -> Result<T>.
template <class T, class F>
Result<std::optional<T>> read_optional(Cursor& c, F&& read_item) {
  NYVALO_ASSIGN_OR_RETURN(bool is_null, take_null(c));
  if (is_null) return std::optional<T>{};
  NYVALO_ASSIGN_OR_RETURN(T item, read_item(c));
  return std::optional<T>(std::move(item));
}

// Enumeration read by read_variant, as the enum type whose values are the name indices.
template <class E>
Result<E> read_enum(Cursor& c, std::string_view enum_name, std::span<const std::string_view> names) {
  NYVALO_ASSIGN_OR_RETURN(size_t index, read_variant(c, enum_name, names));
  return static_cast<E>(index);
}

// Reader adapters for composing field readers, e.g. into(dim, optional_of(read_u32)) or
// into(ids, vector_of(read_u64)). Each returns a callable (Cursor&) -> Result<...>.
template <class F>
auto optional_of(F read_item) {
  return [read_item](Cursor& c) {
    using T = typename std::invoke_result_t<const F&, Cursor&>::value_type;
    return read_optional<T>(c, read_item);
  };
}

template <class F>
auto vector_of(F read_item) {
  return [read_item](Cursor& c) {
    using T = typename std::invoke_result_t<const F&, Cursor&>::value_type;
    return read_vector<T>(c, read_item);
  };
}

// The names must outlive the reader (a static array of names).
template <class E>
auto enum_of(std::string_view enum_name, std::span<const std::string_view> names) {
  return [enum_name, names](Cursor& c) { return read_enum<E>(c, enum_name, names); };
}

// Reads a whole document: white space, one value through read(Cursor&) -> Result<T>, white
// space, end of text.
template <class F>
auto read_document(std::string_view text, F&& read) -> decltype(read(std::declval<Cursor&>())) {
  Cursor c(text);
  auto value = read(c);
  if (!value) return value;
  NYVALO_TRY(expect_end(c));
  return value;
}

}  // namespace nyvalo::base::json
