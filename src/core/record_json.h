// Whole-text JSON forms of the core records, for any record type that has the overloads
// write_json(base::json::Writer&, const T&) and read_json(base::json::Cursor&, T&) -> Status next to the
// type (and to_json_value(const T&) for the records that also have a value-tree form).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace nyvalo::core {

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
  if (Status s = read_json(c, record); !s) return std::unexpected(std::move(s.error()));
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

// Value tree of a list of records.
template <class T>
base::json::Value to_json_value_list(const std::vector<T>& records) {
  base::json::Array array;
  array.reserve(records.size());
  for (const T& record : records) array.push_back(to_json_value(record));
  return base::json::Value(std::move(array));
}

// Adapts read_json into a field reader that stores into `target`.
template <class T>
auto json_field(T& target) {
  return [&target](base::json::Cursor& c) -> Status { return read_json(c, target); };
}

}  // namespace nyvalo::core
