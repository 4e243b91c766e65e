// What a parsed SELECT asks for, read off its clauses alone.
#include "engine/sql_exec/clauses.h"

#include <algorithm>
#include <variant>

#include "engine/sql_exec/delete.h"

namespace nyvalo::engine::sql_exec {

namespace {

bool append_lookup_ids(const sql::WherePred& pred, std::vector<uint64_t>& out) {
  if (const auto* cmp = std::get_if<sql::WherePred::Compare>(&pred.node)) {
    if (cmp->column != "id" || cmp->op != sql::CompareOp::Eq) return false;
    const auto id = read_id_literal(cmp->value);
    if (!id) return false;
    out.push_back(*id);
    return true;
  }
  if (const auto* in = std::get_if<sql::WherePred::In>(&pred.node)) {
    if (in->column != "id") return false;
    for (const std::string& value : in->values) {
      const auto id = read_id_literal(value);
      if (!id) return false;
      out.push_back(*id);
    }
    return true;
  }
  if (const auto* any = std::get_if<sql::WherePred::Or>(&pred.node)) {
    for (const sql::WherePred& member : any->members) {
      if (!append_lookup_ids(member, out)) return false;
    }
    return true;
  }
  return false;
}

}  // namespace

bool has_sparse_clause(const sql::SelectStmt& stmt) {
  return stmt.sparse_query.has_value() && !stmt.sparse_query->empty();
}

bool has_vector_clause(const sql::SelectStmt& stmt) {
  return stmt.vector_literal.has_value() || stmt.vector_search || stmt.vector_text.has_value();
}

bool has_aggregate_item(const sql::SelectStmt& stmt) {
  return std::any_of(stmt.select_list.begin(), stmt.select_list.end(), [](const sql::SelectExpr& item) {
    return std::holds_alternative<sql::SelectExpr::Aggregate>(item.node);
  });
}

std::optional<std::vector<uint64_t>> direct_id_lookup(const sql::WherePred& pred) {
  std::vector<uint64_t> ids;
  if (!append_lookup_ids(pred, ids)) return std::nullopt;
  return ids;
}

}  // namespace nyvalo::engine::sql_exec
