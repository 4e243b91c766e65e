/*
 * Rewrites a SELECT whose FROM names a WITH entry into one plain SELECT. expand_cte_select_depth
 * finds that entry and first expands any entries nested in it while depth remains. merge_onto then
 * lays the outer statement over the entry's. take_one settles the clauses only one side may write,
 * and_predicates joins the filters, and the outer statement's projection and paging replace the
 * entry's.
 */
#include "engine/sql_exec/cte.h"

#include <string_view>
#include <utility>
#include <variant>

#include "base/text_format.h"
#include "engine/sql_exec/clauses.h"

namespace nyvalo::engine::sql_exec {

namespace {

// An entry LIMIT equal to this value counts as no LIMIT written; merge_onto refuses any other
// value.
constexpr uint32_t kDefaultLimit = 20;

std::unexpected<base::Failure> unmergeable(std::string_view entry, std::string_view clause) {
  return Err(base::format_text("WITH entry {} has {} that cannot be merged", entry, clause));
}

// Both predicates must hold: the entry's, then the outer one.
std::optional<sql::WherePred> and_predicates(std::optional<sql::WherePred> entry,
                                             std::optional<sql::WherePred> outer) {
  // When only one side has a predicate, it is used as is rather than wrapped in a one-member AND.
  if (!entry) return outer;
  if (!outer) return entry;
  sql::WherePred::And both;
  both.members.reserve(2);
  both.members.push_back(std::move(*entry));
  both.members.push_back(std::move(*outer));
  return sql::WherePred{std::move(both)};
}

// Takes `outer`'s value when it has one, else keeps `base`'s; fails when both have one.
template <class T, class Has>
Status take_one(std::string_view entry, std::string_view clause, T& base, T&& outer, Has has) {
  // For example, an ORDER BY only in the outer statement moves to base, one only in the entry
  // stays, and one in both fails with "WITH entry e has ORDER BY that cannot be merged".
  if (has(outer)) {
    if (has(base)) return unmergeable(entry, clause);
    base = std::move(outer);
  }
  return {};
}

Status merge_onto(std::string_view entry, sql::SelectStmt& base, sql::SelectStmt outer) {
  // The outer statement filters and pages the entry's rows. An entry that groups, aggregates or
  // pages would change which rows the outer one sees, so it is refused rather than silently
  // dropped.
  if (!base.group_by.empty()) return unmergeable(entry, "GROUP BY");
  if (has_aggregate_item(base)) return unmergeable(entry, "aggregates");
  if (base.limit != kDefaultLimit) return unmergeable(entry, "LIMIT");
  if (base.offset != 0) return unmergeable(entry, "OFFSET");

  const auto present = [](const auto& v) { return v.has_value(); };
  const auto not_empty = [](const auto& v) { return !v.empty(); };
  NYVALO_TRY(take_one(entry, "ORDER BY", base.order_by, std::move(outer.order_by), present));
  NYVALO_TRY(take_one(entry, "JOIN", base.join, std::move(outer.join), present));
  NYVALO_TRY(take_one(entry, "FACETS", base.facets, std::move(outer.facets), not_empty));
  NYVALO_TRY(take_one(entry, "BOOST", base.boosts, std::move(outer.boosts), not_empty));
  NYVALO_TRY(take_one(entry, "DECAY", base.decay, std::move(outer.decay), present));
  // k1 and b move as a pair: if the outer statement sets either, the entry must set neither, and
  // both of the entry's values are replaced, even one the outer statement leaves empty.
  if (outer.k1 || outer.b) {
    if (base.k1 || base.b) return unmergeable(entry, "k1/b");
    base.k1 = outer.k1;
    base.b = outer.b;
  }
  if (outer.highlight) {
    if (base.highlight) return unmergeable(entry, "HIGHLIGHT");
    base.highlight = true;
    // The snippet length comes from the outer statement together with its HIGHLIGHT.
    base.snippet_len = outer.snippet_len;
  }

  base.where_clause = and_predicates(std::move(base.where_clause), std::move(outer.where_clause));
  base.having = and_predicates(std::move(base.having), std::move(outer.having));
  // The outer statement alone decides what is shown, how rows are grouped and which page is
  // returned.
  base.select_list = std::move(outer.select_list);
  base.group_by = std::move(outer.group_by);
  base.group_by_exprs = std::move(outer.group_by_exprs);
  base.limit = outer.limit;
  base.offset = outer.offset;
  // These flags are OR-ed: a flag set in either statement is set in the result.
  base.distinct = base.distinct || outer.distinct;
  base.stream = base.stream || outer.stream;
  base.explain = base.explain || outer.explain;
  base.distributed = base.distributed || outer.distributed;
  base.hyde = base.hyde || outer.hyde;
  base.crag = base.crag || outer.crag;
  // The outer statement's search clauses win when present; otherwise the entry's stay.
  if (outer.sparse_query) {
    base.sparse_query = std::move(outer.sparse_query);
    base.sparse_method = std::move(outer.sparse_method);
  }
  if (has_vector_clause(outer)) {
    base.vector_search = outer.vector_search;
    base.vector_literal = std::move(outer.vector_literal);
    base.vector_text = std::move(outer.vector_text);
  }
  // The merged statement has no WITH entries left, so expanding it again returns it unchanged.
  base.ctes.clear();
  return {};
}

}  // namespace

Result<sql::SelectStmt> expand_cte_select_depth(const sql::SelectStmt& stmt, uint32_t depth) {
  if (stmt.ctes.empty()) return stmt;
  // Each nested expansion uses one level; reaching 0 with entries still present fails instead of
  // recursing further.
  if (depth == 0) return Err("nested WITH depth exceeded");
  const sql::Cte* chosen = nullptr;
  for (const sql::Cte& cte : stmt.ctes) {
    // Names are compared exactly, case included, and the first matching entry wins.
    if (cte.name == stmt.table) {
      chosen = &cte;
      break;
    }
  }
  if (chosen == nullptr) return Err("WITH currently supports selecting from a defined CTE table name only");

  sql::SelectStmt base;
  if (!chosen->query->ctes.empty()) {
    NYVALO_ASSIGN_OR_RETURN(base, expand_cte_select_depth(*chosen->query, depth - 1));
  } else {
    base = *chosen->query;
  }
  // The outer copy drops its own WITH list before merging, so that list never reaches base.
  sql::SelectStmt outer = stmt;
  outer.ctes.clear();
  NYVALO_TRY(merge_onto(chosen->name, base, std::move(outer)));
  return base;
}

}  // namespace nyvalo::engine::sql_exec
