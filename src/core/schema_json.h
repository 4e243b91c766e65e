// JSON forms of column types and schemas: ColumnType as its lower-case name, ColumnKind as its
// capitalised name, ColumnDef and Schema as records, ColumnTypeSpec as its manifest-form
// string. Reading follows the shared record rules; whole-text helpers are in record_json.h.
#pragma once

#include <iterator>
#include <string_view>

#include "core/record_json.h"
#include "core/schema.h"

namespace nyvalo::core {

// By enumerator value, as column_type_name and column_kind_name give them.
inline constexpr std::string_view kColumnTypeNames[] = {"text", "int",  "float", "bool",  "date",
                                                        "timestamp", "json", "uuid", "vector"};
static_assert(std::size(kColumnTypeNames) == std::size(kAllColumnTypes));
inline constexpr std::string_view kColumnKindNames[] = {"Uuid", "Text", "Int", "Vector", "Graph"};
static_assert(std::size(kColumnKindNames) == std::size(kAllColumnKinds));

// Names matched exactly, letter case included.
constexpr base::json::EnumNames json_enum(base::json::Tag<ColumnType>) {
  return {"ColumnType", kColumnTypeNames};
}
constexpr base::json::EnumNames json_enum(base::json::Tag<ColumnKind>) {
  return {"ColumnKind", kColumnKindNames};
}

// "name" and "kind" required; a missing "column_type" is text (also in the array form).
constexpr auto json_fields(base::json::Tag<ColumnDef>) {
  using namespace base::json::fields;
  return record("ColumnDef",
                required("name", &ColumnDef::name),
                required("kind", &ColumnDef::kind),
                defaulted("column_type", &ColumnDef::column_type));
}

// "columns" required.
constexpr auto json_fields(base::json::Tag<Schema>) {
  using namespace base::json::fields;
  return record("Schema", required("columns", &Schema::columns));
}

// The manifest form ("vector:768", "int"); read from any JSON string with
// ColumnTypeSpec::from_manifest_str, only a non-string fails.
struct ColumnTypeSpecCodec {
  static void write(base::json::Writer& w, const ColumnTypeSpec& spec);
  static base::json::Value value(const ColumnTypeSpec& spec);
  static Status read(base::json::Cursor& c, ColumnTypeSpec& spec);
};
constexpr ColumnTypeSpecCodec json_codec(base::json::Tag<ColumnTypeSpec>) { return {}; }

}  // namespace nyvalo::core
