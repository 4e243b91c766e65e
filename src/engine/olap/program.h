// The compiled form of an aggregate SELECT, shared by the row scan and the column scan: every
// field the statement reads has a slot, the WHERE is compiled once, and each GROUP BY part and
// aggregate argument knows what it reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/expr/functions.h"
#include "engine/expr/metadata_filter.h"
#include "sql/ast.h"

namespace nyvalo::engine::olap {

class JoinFilter;

// One part of the GROUP BY key: the row id, a field, or a function call.
struct KeyPart {
  bool is_id = false;
  uint32_t slot = 0;
  std::optional<scalar::CompiledExpr> expr;
};

// An aggregate's argument; `field` is set for a plain metadata column, read without building a
// ScalarValue.
struct AggArg {
  sql::AggFunc kind = sql::AggFunc::Count;
  std::optional<scalar::CompiledExpr> expr;
  bool field = false;
};

// A statement compiled once: every field it reads has a slot, the scan reads only those.
struct Program {
  scalar::FieldSlots slots;
  std::optional<metadata_filter::CompiledPredicate> where;
  std::optional<uint32_t> id_slot;  // the field "id", which the row filter sees as the row id
  bool needs_id_text = false;       // the id's decimal text is read (id field, GROUP BY id)
  bool grouped = false;
  std::vector<KeyPart> key_parts;
  std::vector<AggArg> args;
  std::vector<sql::AggFunc> kinds;
  const std::unordered_set<uint64_t>* allowed = nullptr;
  // JOIN: the slot of the left column (read as the metadata field of that name, "id" included)
  // and the statement's JOIN; a row is counted when its value is a key.
  std::optional<uint32_t> join_slot;
  const JoinFilter* join = nullptr;
  int64_t now_ms = 0;
};

// The number a plain field's stored text contributes to SUM, AVG, MIN or MAX (none when it
// contributes nothing): the number of its typed value.
std::optional<double> field_number(const scalar::CompiledExpr& expr, std::string_view stored);
// Whether field_number of a field of that declaration is the stored text read as a number
// (scalar::read_number), whatever the text.
bool field_number_is_plain(const scalar::CompiledExpr& expr);

}  // namespace nyvalo::engine::olap
