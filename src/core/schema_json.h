// JSON forms of column types and schemas: ColumnType as its lower-case name, ColumnKind as its
// capitalised name, ColumnDef and Schema as records, ColumnTypeSpec as its manifest-form
// string. Reading follows the shared record rules; whole-text helpers are in record_json.h.
#pragma once

#include "base/json.h"
#include "base/result.h"
#include "core/schema.h"

namespace nyvalo::core {

void write_json(base::json::Writer& w, ColumnType type);
void write_json(base::json::Writer& w, ColumnKind kind);
void write_json(base::json::Writer& w, const ColumnDef& column);
void write_json(base::json::Writer& w, const Schema& schema);
// The manifest form ("vector:768", "int").
void write_json(base::json::Writer& w, const ColumnTypeSpec& spec);

// Names matched exactly, letter case included.
Status read_json(base::json::Cursor& c, ColumnType& type);
Status read_json(base::json::Cursor& c, ColumnKind& kind);
// "name" and "kind" required; a missing "column_type" is text (also in the array form).
Status read_json(base::json::Cursor& c, ColumnDef& column);
// "columns" required.
Status read_json(base::json::Cursor& c, Schema& schema);
// Any JSON string, read with ColumnTypeSpec::from_manifest_str; only a non-string fails.
Status read_json(base::json::Cursor& c, ColumnTypeSpec& spec);

}  // namespace nyvalo::core
