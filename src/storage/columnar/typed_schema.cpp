/*
 * Builds the Arrow layout of typed segments from a table's declared column types.
 * sorted_column_types lower-cases the names, orders them and drops repeated ones. arrow_type_for
 * maps each column type to its storage type. table_doc_schema puts the typed fields between
 * id/text and metadata_json/embedding, and is_legacy_arrow_schema recognizes the four-field
 * layout.
 */
#include "storage/columnar/typed_schema.h"

#include <arrow/api.h>

#include <algorithm>

#include "base/utf8.h"
#include "storage/columnar/schema.h"

namespace nyvalo::storage::columnar::typed_schema {

ColumnTypes sorted_column_types(std::span<const ColumnTypeEntry> column_types) {
  ColumnTypes sorted;
  sorted.reserve(column_types.size());
  for (const auto& [name, spec] : column_types) {
    sorted.emplace_back(base::utf8::to_lower_ascii(name), spec);
  }
  // std::string compares with char_traits<char>, which orders bytes as unsigned.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const ColumnTypeEntry& a, const ColumnTypeEntry& b) { return a.first < b.first; });
  // The sort is stable, so equal names keep their declaration order, and unique keeps the first of
  // each run: ("B", int) then ("b", text) both lower to "b", and only ("b", int) is left.
  auto last = std::unique(sorted.begin(), sorted.end(), [](const ColumnTypeEntry& a, const ColumnTypeEntry& b) {
    return a.first == b.first;
  });
  sorted.erase(last, sorted.end());
  return sorted;
}

std::shared_ptr<arrow::DataType> arrow_type_for(core::ColumnType type) {
  switch (type) {
    case core::ColumnType::Int:
      return arrow::int64();
    case core::ColumnType::Float:
      return arrow::float64();
    case core::ColumnType::Bool:
      return arrow::boolean();
    case core::ColumnType::Date:
      return arrow::date32();
    case core::ColumnType::Timestamp:
      return arrow::timestamp(arrow::TimeUnit::MILLI);
    case core::ColumnType::Vector:
      return schema::float_list_type();
    case core::ColumnType::Text:
    case core::ColumnType::Json:
    case core::ColumnType::Uuid:
      return arrow::utf8();
  }
  // Reached only for a value outside the enumerators, which is stored as text.
  return arrow::utf8();
}

std::shared_ptr<arrow::Schema> table_doc_schema(std::span<const ColumnTypeEntry> column_types) {
  // With no declared types, this falls back to schema::doc_schema rather than building the layout
  // below.
  if (column_types.empty()) return schema::doc_schema();
  const ColumnTypes sorted = sorted_column_types(column_types);
  arrow::FieldVector fields;
  fields.reserve(sorted.size() + 4);
  fields.push_back(arrow::field("id", arrow::uint64(), /*nullable=*/false));
  fields.push_back(arrow::field("text", arrow::utf8(), /*nullable=*/false));
  for (const auto& [name, spec] : sorted) {
    fields.push_back(arrow::field(name, arrow_type_for(spec.base), /*nullable=*/true));
  }
  fields.push_back(arrow::field("metadata_json", arrow::utf8(), /*nullable=*/true));
  fields.push_back(arrow::field("embedding", schema::float_list_type(), /*nullable=*/true));
  return arrow::schema(std::move(fields));
}

bool is_legacy_arrow_schema(const arrow::Schema& schema) {
  static constexpr const char* kNames[] = {"id", "text", "metadata_json", "embedding"};
  // A schema built by table_doc_schema from declared types has at least five fields, so it never
  // passes this test.
  if (schema.num_fields() != 4) return false;
  for (int i = 0; i < 4; ++i) {
    if (schema.field(i)->name() != kNames[i]) return false;
  }
  return true;
}

}  // namespace nyvalo::storage::columnar::typed_schema
