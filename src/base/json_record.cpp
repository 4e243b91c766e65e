/*
 * Reads a record from a JSON object or a JSON array, picking the form from the opening token and
 * reading the values through the same field table. The object form matches keys to fields by name
 * and records which fields it has read in a 64-bit mask. The array form pairs elements with fields
 * by position. read_tuple is the positional case without names or presence rules.
 */
#include "base/json_record.h"

#include <cassert>
#include <string>

namespace nyvalo::base::json {
namespace {

// Builds the default expectation for a short array, e.g. "Point" with count 1 gives "struct Point
// with 1 element" and count 3 gives "struct Point with 3 elements".
std::string default_length_expectation(std::string_view struct_name, size_t count) {
  std::string out = "struct ";
  out += struct_name;
  out += " with ";
  out += std::to_string(count);
  out += count == 1 ? " element" : " elements";
  return out;
}

Status read_object_form(Cursor& c, std::span<const Field> fields) {
  NYVALO_TRY(begin_object(c, ""));
  // Bit i set means fields[i] has been read, which is why a table holds at most 64 fields.
  uint64_t seen = 0;
  ListState state;
  std::string_view key;
  while (true) {
    NYVALO_ASSIGN_OR_RETURN(bool more, next_member(c, state, key));
    if (!more) break;
    size_t index = fields.size();
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name == key) {
        index = i;
        break;
      }
    }
    if (index == fields.size()) {
      // An unknown key's value is still consumed so that the cursor reaches the next member.
      NYVALO_TRY(skip_value(c));
      continue;
    }
    const uint64_t bit = uint64_t{1} << index;
    // A repeated known key is refused before its value is read, and the error points at the end of
    // the key.
    if (seen & bit) {
      return std::unexpected(
          error_text_at(c.text, c.key_end, "duplicate field `" + std::string(key) + "`"));
    }
    seen |= bit;
    NYVALO_TRY(fields[index].read(c));
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].presence == Presence::kRequired && !(seen & (uint64_t{1} << i))) {
      return fail(c, "missing field `" + std::string(fields[i].name) + "`");
    }
  }
  return {};
}

Status read_array_form(Cursor& c, std::string_view struct_name, std::span<const Field> fields,
                       std::string_view length_expectation) {
  NYVALO_TRY(begin_array(c, ""));
  ListState state;
  for (size_t i = 0; i < fields.size(); ++i) {
    NYVALO_ASSIGN_OR_RETURN(bool more, next_element(c, state));
    if (more) {
      NYVALO_TRY(fields[i].read(c));
      continue;
    }
    // A short array passes only if every field from i onward is kDefaulted, so kOptional counts as
    // required here. For example, with {a required, b defaulted}, [1] succeeds at i=1 but [] fails
    // at i=0.
    for (size_t k = i; k < fields.size(); ++k) {
      if (fields[k].presence != Presence::kDefaulted) {
        std::string expected = length_expectation.empty()
                                   ? default_length_expectation(struct_name, fields.size())
                                   : std::string(length_expectation);
        return fail(c, "invalid length " + std::to_string(i) + ", expected " + expected);
      }
    }
    return {};
  }
  // Extra elements are skipped but counted so the error gives the full length, e.g. 3 fields and
  // [1,2,3,4,5] gives "invalid length 5, expected 3 elements in sequence".
  size_t total = fields.size();
  while (true) {
    NYVALO_ASSIGN_OR_RETURN(bool more, next_element(c, state));
    if (!more) break;
    NYVALO_TRY(skip_value(c));
    ++total;
  }
  if (total == fields.size()) return {};
  std::string message = "invalid length " + std::to_string(total) + ", expected " +
                        std::to_string(fields.size()) +
                        (fields.size() == 1 ? " element in sequence" : " elements in sequence");
  return fail(c, message);
}

}  // namespace

Status read_tuple(Cursor& c, std::span<const FieldReader> elements) {
  const std::string expected = "a tuple of size " + std::to_string(elements.size());
  NYVALO_TRY(begin_array(c, expected));
  ListState state;
  size_t count = 0;
  while (true) {
    NYVALO_ASSIGN_OR_RETURN(bool more, next_element(c, state));
    if (!more) break;
    // Elements past elements.size() are skipped, not rejected at once, so the length error reports
    // the real count, e.g. 3 for [1,2,3] against a pair.
    NYVALO_TRY(count < elements.size() ? elements[count](c) : skip_value(c));
    ++count;
  }
  if (count != elements.size()) {
    return fail(c, "invalid length " + std::to_string(count) + ", expected " + expected);
  }
  return {};
}

Status read_record(Cursor& c, std::string_view struct_name, std::span<const Field> fields,
                   std::string_view length_expectation) {
  // This bounds the seen mask in read_object_form and is checked only when assertions are enabled.
  assert(fields.size() <= 64);
  NYVALO_ASSIGN_OR_RETURN(Token tok, peek_token(c));
  switch (tok) {
    case Token::kObject:
      return read_object_form(c, fields);
    case Token::kArray:
      return read_array_form(c, struct_name, fields, length_expectation);
    default:
      return invalid_type(c, "struct " + std::string(struct_name));
  }
}

}  // namespace nyvalo::base::json
