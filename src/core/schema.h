// Column types and table schemas: the declared type of a metadata column, its coarse catalog
// kind, the catalog's column and schema records, and the type-with-dimension value with its
// three written forms (SQL input, manifest, display). Plain values; nothing here does I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nyvalo::core {

// Declared type of a metadata column; decides comparison and the typed segment layout.
// The numbers are stable: they are stored and compared by other modules.
enum class ColumnType : uint8_t {
  Text = 0,
  Int = 1,
  Float = 2,
  Bool = 3,
  Date = 4,
  Timestamp = 5,
  Json = 6,
  Uuid = 7,
  Vector = 8,
};

inline constexpr ColumnType kAllColumnTypes[] = {
    ColumnType::Text, ColumnType::Int,  ColumnType::Float, ColumnType::Bool,   ColumnType::Date,
    ColumnType::Timestamp, ColumnType::Json, ColumnType::Uuid, ColumnType::Vector,
};

// Coarse category of a catalog column, derived by the SQL binder from the parsed type.
enum class ColumnKind : uint8_t {
  Uuid = 0,
  Text = 1,
  Int = 2,
  Vector = 3,
  Graph = 4,
};

inline constexpr ColumnKind kAllColumnKinds[] = {
    ColumnKind::Uuid, ColumnKind::Text, ColumnKind::Int, ColumnKind::Vector, ColumnKind::Graph,
};

// Lower-case name of a column type ("text", "int", ...): its JSON, manifest and display form.
std::string_view column_type_name(ColumnType type);

// Exact, case-sensitive inverse of column_type_name.
std::optional<ColumnType> column_type_from_name(std::string_view name);

// Name of a column kind as written in JSON ("Uuid", "Text", "Int", "Vector", "Graph").
std::string_view column_kind_name(ColumnKind kind);

// Exact, case-sensitive inverse of column_kind_name.
std::optional<ColumnKind> column_kind_from_name(std::string_view name);

// Kind the SQL binder gives a column of this type: int and float are Int, uuid is Uuid, vector
// is Vector, everything else Text. Graph is never derived.
ColumnKind column_kind_of(ColumnType type);

// Reads an SQL type name ("BIGINT", "Decimal(10, 2)", "varchar(255)"): white space is trimmed,
// an argument list is dropped, the word is matched in any letter case. Never fails: an unknown or
// empty name is Text.
ColumnType parse_base_type(std::string_view text);

// One declared column of the catalog; no vector dimension here.
struct ColumnDef {
  std::string name;
  ColumnKind kind = ColumnKind::Text;
  ColumnType column_type = ColumnType::Text;

  bool operator==(const ColumnDef&) const = default;
};

// A table's declared columns in declaration order; duplicates are kept.
struct Schema {
  std::vector<ColumnDef> columns;

  bool operator==(const Schema&) const = default;
};

// A declared column type with its optional vector dimension. `dim` is set only by the parsers
// and only for Vector; a dimension of 0 is a valid value.
struct ColumnTypeSpec {
  ColumnType base = ColumnType::Text;
  std::optional<uint32_t> dim;

  // Input form: SQL and Python type names. "VECTOR(768)", "vector [ 768 ]", "VECTOR[3)" carry a
  // dimension; any name that begins with the letters VECTOR is the vector type; every other name
  // goes through parse_base_type. Never fails.
  static ColumnTypeSpec parse(std::string_view text);

  // Manifest form: "vector:768", plain type names, and every input form. Never fails.
  static ColumnTypeSpec from_manifest_str(std::string_view text);

  // "vector:{dim}" for a vector with a dimension, the lower-case type name otherwise.
  std::string manifest_str() const;

  // "vector({dim})" for a vector with a dimension, the lower-case type name otherwise.
  std::string sql_name() const;

  bool operator==(const ColumnTypeSpec&) const = default;
};

// Reads an unsigned 32-bit decimal: an optional "+", then one or more ASCII digits and nothing
// else, at most 2^32 - 1. The text is not trimmed.
std::optional<uint32_t> parse_u32_decimal(std::string_view text);

}  // namespace nyvalo::core
