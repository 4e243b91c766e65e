// Whole-text JSON forms of the core records. Each record declares its fields once in a field
// table (base/json_fields.h) next to its type; write_json, to_json_value and read_json come from
// that table and are brought into this namespace here, so callers and the helpers below find
// them as they find the records.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace nyvalo::core
