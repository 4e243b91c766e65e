/*
 * Turns a DELETE's WHERE into an explicit list of ids and hands it to the runner. append_ids walks
 * the same predicate shapes that direct_id_lookup accepts, but it reports why a shape is refused
 * instead of only declining. read_id_literal and parse_id read each literal, and run_delete ties
 * the steps together.
 */
#include "engine/sql_exec/delete.h"

#include <string>
#include <variant>

#include "base/env_number.h"
#include "base/text_format.h"
#include "base/unicode_case.h"
#include "base/utf8.h"
#include "engine/dag_runner.h"

namespace nyvalo::engine::sql_exec {

namespace {

constexpr const char* kOperatorMessage = "DELETE only supports `id = N` or `id IN (...)`";
constexpr const char* kKindMessage = "DELETE WHERE supports only `id = N` or `id IN (...)` in this version";

Status append_ids(const sql::WherePred& pred, std::vector<uint64_t>& out) {
  if (const auto* cmp = std::get_if<sql::WherePred::Compare>(&pred.node)) {
    // A condition on any column other than id, or an unsupported predicate kind, gets
    // kKindMessage; id with an operator other than = gets kOperatorMessage.
    if (cmp->column != "id") return Err(kKindMessage);
    if (cmp->op != sql::CompareOp::Eq) return Err(kOperatorMessage);
    NYVALO_ASSIGN_OR_RETURN(const uint64_t id, parse_id(cmp->value));
    out.push_back(id);
    return {};
  }
  if (const auto* in = std::get_if<sql::WherePred::In>(&pred.node)) {
    if (in->column != "id") return Err(kKindMessage);
    for (const std::string& value : in->values) {
      NYVALO_ASSIGN_OR_RETURN(const uint64_t id, parse_id(value));
      out.push_back(id);
    }
    return {};
  }
  if (const auto* any = std::get_if<sql::WherePred::Or>(&pred.node)) {
    // The first failing member fails the whole DELETE, and the partly built vector is discarded
    // with it.
    for (const sql::WherePred& member : any->members) NYVALO_TRY(append_ids(member, out));
    return {};
  }
  return Err(kKindMessage);
}

}  // namespace

std::optional<uint64_t> read_id_literal(std::string_view value) {
  return base::parse_decimal_u64(base::utf8::trim(value));
}

Result<uint64_t> parse_id(std::string_view value) {
  if (const auto id = read_id_literal(value)) return *id;
  return Err(base::format_text("DELETE id value must be an integer, got '{}'", value));
}

Result<std::vector<uint64_t>> ids_from_delete_pred(const sql::WherePred& pred) {
  std::vector<uint64_t> ids;
  NYVALO_TRY(append_ids(pred, ids));
  return ids;
}

Result<uint64_t> run_delete(DagRunner& runner, std::string_view table,
                            const std::optional<sql::WherePred>& where_clause) {
  // A missing WHERE is refused rather than treated as "every row".
  if (!where_clause) return Err("DELETE requires a WHERE clause (use DROP TABLE to remove all rows)");
  NYVALO_ASSIGN_OR_RETURN(const std::vector<uint64_t> ids, ids_from_delete_pred(*where_clause));
  // The table name is lower-cased with Unicode rules before deleting, as the other statements do
  // with table names.
  return runner.delete_by_ids(base::utf8::to_lower_unicode(table), ids);
}

}  // namespace nyvalo::engine::sql_exec
