// Whole-text JSON forms of the core records. Each record declares its fields once in a field
// table (base/json_fields.h) next to its type; write_json, to_json_value and read_json come from
// that table and are brought into this namespace here, so callers and the helpers below find
// them as they find the records.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace nyvalo::core {

using base::json::read_json;
using base::json::to_json_value;
using base::json::write_json;

// Compact (no white space) or pretty (two-space indent, no final line break) text of a record.
template <class T>
std::string to_json_text(const T& record, base::json::Style style) {
  base::json::Writer writer(style);
  write_json(writer, record);
  return writer.take();
}

template <class T>
std::string to_compact_json(const T& record) {
  return to_json_text(record, base::json::Style::kCompact);
}

template <class T>
std::string to_pretty_json(const T& record) {
  return to_json_text(record, base::json::Style::kPretty);
}

// Reads one record at the cursor into a new value.
template <class T>
Result<T> read_json_as(base::json::Cursor& c) {
  T record{};
  NYVALO_TRY(read_json(c, record));
  return record;
}

// Reads a whole text holding exactly one record (white space around it allowed).
template <class T>
Result<T> from_json_text(std::string_view text) {
  return base::json::read_document(text, read_json_as<T>);
}

// Reads a JSON array of records.
template <class T>
Result<std::vector<T>> read_json_list(base::json::Cursor& c) {
  return base::json::read_vector<T>(c, read_json_as<T>);
}

// Writes a list of records as a JSON array.
template <class T>
void write_json_list(base::json::Writer& w, const std::vector<T>& records) {
  w.begin_array();
  for (const T& record : records) write_json(w, record);
  w.end_array();
}

// Adapts read_json into a field reader that stores into `target`.
template <class T>
auto json_field(T& target) {
  return [&target](base::json::Cursor& c) -> Status { return read_json(c, target); };
}

}  // namespace nyvalo::core
