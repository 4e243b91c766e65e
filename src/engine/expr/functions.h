// The scalar evaluator: the value of one SQL expression for one row. Expressions are compiled
// once per statement (column names resolved to field slots and declared types, function names to
// an enum, literals to values) and then evaluated per row against a FieldRow, which holds only
// the fields the statement reads. eval_expr is the one-shot form over a whole metadata map.
// Evaluation never fails: a value that cannot be computed is Null.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/expr/value.h"
#include "sql/ast.h"
#include "storage/columnar/schema.h"

namespace nyvalo::engine::scalar {

using MetadataMap = storage::columnar::MetadataMap;

// The row an expression is evaluated against, borrowed for one evaluation.
struct RowContext {
  std::optional<float> score;  // absent in filters and aggregates
  const MetadataMap& metadata;
  uint64_t id = 0;
  std::optional<std::string_view> text;  // the document text; absent where the caller has none
};

enum class Function : uint8_t {
  Lower, Upper, Trim, Length, Substr, Concat, Coalesce, Abs, Round, Floor, Ceil, Mod, Now, Age,
  Extract, DateTrunc, Nullif, Ifnull, Unknown,
};

// The function of an exact lower-case name; Unknown for any other name.
Function function_of(std::string_view name);

// The declared result type of a function for typed comparisons: int for now, age, ceil, floor,
// length, extract; float for abs, mod, round; text for every other name.
core::ColumnType func_return_type(std::string_view name);

// The distinct metadata field names a statement reads, each with its slot in a FieldRow.
struct FieldSlots {
  std::vector<std::string> names;

  uint32_t slot_of(std::string_view name);  // adds the name on first sight
};

// One row as the compiled programs read it: the values of the statement's fields by slot (absent
// when the row has no such field), the id, and the optional score and text.
struct FieldRow {
  uint64_t id = 0;
  std::optional<float> score;
  std::optional<std::string_view> text;
  std::span<const std::optional<std::string_view>> fields;
};

// A compiled expression. Plain tree; owned by the statement's compiled program.
struct CompiledExpr {
  enum class Kind : uint8_t { Literal, Column, Call };
  Kind kind = Kind::Literal;
  ScalarValue literal;            // Literal: Text of the literal
  std::string column;             // Column: the name
  enum class Role : uint8_t { Field, Score, Text, Id };
  Role role = Role::Field;        // Column: score and text prefer the row's own, id is the row id
  uint32_t slot = 0;              // Column: its field slot
  std::optional<core::ColumnType> declared;  // Column: the declared type, when any
  Function function = Function::Unknown;     // Call
  std::vector<CompiledExpr> args;            // Call
};

CompiledExpr compile_expr(const sql::Expr& expr, const ColumnTypeMap& types, FieldSlots& slots);

ScalarValue eval_compiled(const CompiledExpr& expr, const FieldRow& row, int64_t now_ms);

// The typed value of a stored field: int, float and bool columns as their values when they read,
// a date or timestamp stored as a plain integer (typed read-back) as its date or timestamp text,
// every other value Text unchanged.
ScalarValue typed_field_value(std::optional<core::ColumnType> declared, std::string_view stored);

// One-shot evaluation over a metadata map.
ScalarValue eval_expr(const sql::Expr& expr, const RowContext& row, const ColumnTypeMap& types,
                      int64_t now_ms);

// The functions that take argument values directly.
ScalarValue eval_function(Function function, std::span<const ScalarValue> args, int64_t now_ms);
ScalarValue eval_round(std::span<const ScalarValue> args);
ScalarValue eval_substr(std::span<const ScalarValue> args);

}  // namespace nyvalo::engine::scalar
