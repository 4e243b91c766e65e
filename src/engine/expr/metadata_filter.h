// The metadata filter: whether one row satisfies a SQL predicate (WHERE, DELETE) and the WHERE
// cut of a ranked candidate list. Values are text; a declared column other than text compares
// by its type (a date or timestamp stored as a plain integer is its day number or milliseconds),
// anything else numerically when both sides read as numbers. A predicate is compiled once per
// statement (literals read once, columns resolved to field slots) and run per row.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/candidate.h"
#include "engine/expr/table_source.h"
#include "engine/expr/functions.h"
#include "sql/ast.h"

namespace nyvalo::engine::metadata_filter {

using scalar::ColumnTypeMap;
using scalar::MetadataMap;
using Ordering = std::optional<std::strong_ordering>;

// True for the declared types whose values compare as text (TEXT, JSON, UUID, VECTOR).
bool text_like(core::ColumnType type);

// A value read under a declared type: INT, BOOL, DATE and TIMESTAMP as integers (days and
// milliseconds, read from their text or their stored integers), FLOAT as a non-NaN double; ok is
// false when the text does not read.
struct TypedKey {
  bool ok = false;
  int64_t integer = 0;
  double real = 0.0;
};
TypedKey typed_key(core::ColumnType type, std::string_view s);

// Order of a stored value against a literal: by the declared type when it is not text and gives
// an order, else numerically when both read as numbers (none with NaN); no text fallback.
Ordering ordered(const ColumnTypeMap& types, std::string_view column, std::string_view value,
                 std::string_view literal);

// ordered() is equal; with no order, the same bytes.
bool typed_eq(const ColumnTypeMap& types, std::string_view column, std::string_view value,
              std::string_view literal);

// SQL LIKE by characters, case-sensitive, no escape: "_" one character, "%" any run.
bool like_matches(std::string_view value, std::string_view pattern);

bool metadata_matches(const sql::WherePred& predicate, const MetadataMap& metadata,
                      const ColumnTypeMap& types, int64_t now_ms);

// Keeps the candidates whose stored document satisfies the predicate (the row's "id" field is
// its id, typed int), in order with their scores; drops those without a document. On a fetch
// failure the message comes back and the candidates are untouched.
Status filter_candidates_by_where(const olap::OlapSource& engine, std::string_view table,
                                  const sql::WherePred& predicate, core::CandidateSet& candidates,
                                  int64_t now_ms);

// A literal read once under the type it is compared by.
struct PreparedLiteral {
  std::string text;
  std::optional<double> number;   // read as a number, NaN kept
  bool typed_ok = false;          // read under the type
  int64_t typed_int = 0;          // int, bool, date (days), timestamp (milliseconds)
  double typed_float = 0.0;       // float (never NaN when typed_ok)
};

// A compiled predicate node; mirrors WherePred with resolved slots and prepared literals.
struct CompiledPredicate {
  enum class Kind : uint8_t { Compare, FuncCompare, In, Between, Like, And, Or };
  Kind kind = Kind::And;
  sql::CompareOp op = sql::CompareOp::Eq;
  bool negated = false;
  uint32_t slot = 0;                          // the column's field
  std::optional<core::ColumnType> type;       // typed comparison, when not text
  std::vector<PreparedLiteral> literals;      // value; In values; low, high; pattern
  scalar::CompiledExpr func;                  // FuncCompare
  uint32_t id_slot = 0;                       // FuncCompare: the row's "id" and "text" fields
  uint32_t text_slot = 0;
  std::vector<CompiledPredicate> members;     // And, Or
};

// Compiles against the declared types; every column the predicate reads gets a slot.
CompiledPredicate compile_predicate(const sql::WherePred& predicate, const ColumnTypeMap& types,
                                    scalar::FieldSlots& slots);

// The predicate on one row's fields (as metadata_matches on a map holding exactly them).
bool predicate_matches(const CompiledPredicate& predicate,
                       std::span<const std::optional<std::string_view>> fields, int64_t now_ms);

// A present stored value read ahead: its text, its key under the predicate's comparing type
// (unread without one) and its number (scalar::read_number, NaN kept).
struct ReadValue {
  std::string_view text;
  TypedKey typed;
  std::optional<double> number;
};

// The verdict of a Compare, In, Between or Like node on a value read ahead: exactly what
// predicate_matches answers for a row holding that value.
bool leaf_matches_read(const CompiledPredicate& predicate, const ReadValue& value);

// Field values of the slots read from a metadata map; with an id, the field "id" is that id in
// decimal (written into id_text, which must outlive the fields) whatever the map holds.
void fill_fields(const scalar::FieldSlots& slots, const MetadataMap& metadata,
                 std::optional<uint64_t> id, std::string& id_text,
                 std::vector<std::optional<std::string_view>>& fields);

// Positions of the values in ascending or descending typed order, as core::typed_sort_order,
// but with dates and timestamps read back from plain integers: the order of ORDER BY keys.
std::vector<size_t> typed_sort_order(core::ColumnType type, std::span<const std::string_view> values,
                                     bool descending);

}  // namespace nyvalo::engine::metadata_filter
