// The typed segment layout: which columns a table's declared column types add to a segment file,
// in which order and with which Arrow types, and the test that tells the two layouts apart.
#pragma once

#include <arrow/type_fwd.h>

#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/schema.h"

namespace nyvalo::storage::columnar {

// One declared column type of a table: (column name, type). Lists of them come from the table's
// manifest in declaration order.
using ColumnTypeEntry = std::pair<std::string, core::ColumnTypeSpec>;
using ColumnTypes = std::vector<ColumnTypeEntry>;

namespace typed_schema {

// Copies the entries with ASCII-lower-cased names, sorts them by name as unsigned bytes (stable)
// and drops every later entry of a name already seen: the first declaration of a name wins.
ColumnTypes sorted_column_types(std::span<const ColumnTypeEntry> column_types);

// Arrow type that stores values of a column type in the typed layout.
std::shared_ptr<arrow::DataType> arrow_type_for(core::ColumnType type);

// Schema of a segment written for these column types: the legacy schema when there are none,
// else id, text, one nullable field per sorted column type, metadata_json, embedding.
std::shared_ptr<arrow::Schema> table_doc_schema(std::span<const ColumnTypeEntry> column_types);

// True exactly when the schema's field names are id, text, metadata_json, embedding in this
// order and there are no other fields. Types are not compared.
bool is_legacy_arrow_schema(const arrow::Schema& schema);

}  // namespace typed_schema

}  // namespace nyvalo::storage::columnar
