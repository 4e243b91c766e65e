#include "core/schema_json.h"

#include <iterator>
#include <string_view>
#include <utility>

#include "core/record_json.h"

namespace nyvalo::core {

namespace {

using base::json::Field;
using base::json::into;
using base::json::Presence;

// In the order of kAllColumnTypes and kAllColumnKinds.
constexpr std::string_view kColumnTypeNames[] = {"text", "int",  "float", "bool",  "date",
                                                 "timestamp", "json", "uuid", "vector"};
static_assert(std::size(kColumnTypeNames) == std::size(kAllColumnTypes));

constexpr std::string_view kColumnKindNames[] = {"Uuid", "Text", "Int", "Vector", "Graph"};

}  // namespace

void write_json(base::json::Writer& w, ColumnType type) { w.string(column_type_name(type)); }

void write_json(base::json::Writer& w, ColumnKind kind) { w.string(column_kind_name(kind)); }

void write_json(base::json::Writer& w, const ColumnDef& column) {
  w.begin_object();
  w.key("name");
  w.string(column.name);
  w.key("kind");
  write_json(w, column.kind);
  w.key("column_type");
  write_json(w, column.column_type);
  w.end_object();
}

void write_json(base::json::Writer& w, const Schema& schema) {
  w.begin_object();
  w.key("columns");
  write_json_list(w, schema.columns);
  w.end_object();
}

void write_json(base::json::Writer& w, const ColumnTypeSpec& spec) { w.string(spec.manifest_str()); }

Status read_json(base::json::Cursor& c, ColumnType& type) {
  Result<size_t> index = base::json::read_variant(c, "ColumnType", kColumnTypeNames);
  if (!index) return std::unexpected(std::move(index.error()));
  type = kAllColumnTypes[*index];
  return {};
}

Status read_json(base::json::Cursor& c, ColumnKind& kind) {
  Result<size_t> index = base::json::read_variant(c, "ColumnKind", kColumnKindNames);
  if (!index) return std::unexpected(std::move(index.error()));
  kind = kAllColumnKinds[*index];
  return {};
}

Status read_json(base::json::Cursor& c, ColumnDef& column) {
  column = ColumnDef{};  // a missing column_type stays text
  return base::json::read_record(
      c, "ColumnDef",
      {
          Field{"name", Presence::kRequired, into(column.name, base::json::read_string)},
          Field{"kind", Presence::kRequired, json_field(column.kind)},
          Field{"column_type", Presence::kDefaulted, json_field(column.column_type)},
      });
}

Status read_json(base::json::Cursor& c, Schema& schema) {
  schema = Schema{};
  return base::json::read_record(
      c, "Schema", {Field{"columns", Presence::kRequired, into(schema.columns, read_json_list<ColumnDef>)}},
      "struct Schema with 1 element");
}

Status read_json(base::json::Cursor& c, ColumnTypeSpec& spec) {
  Result<std::string_view> text = base::json::read_string_view(c);
  if (!text) return std::unexpected(std::move(text.error()));
  spec = ColumnTypeSpec::from_manifest_str(*text);
  return {};
}

}  // namespace nyvalo::core
