/*
 * Renders a parsed SELECT back into SQL text by appending to one growing string. append_select
 * walks the clauses in a fixed order and hands the pieces to helpers. Select items go to
 * append_select_item and expressions to append_expr. WHERE and HAVING predicates go to
 * append_pred, which recurses through append_group for AND and OR lists. needs_parens and
 * stops_and_list decide where parentheses are added so that grouping survives a reparse, and
 * f32_text gives every float the same text wherever it appears.
 */
#include "sql/format.h"

#include <charconv>
#include <cmath>
#include <string_view>

#include "base/json_number.h"
#include "base/overload.h"
#include "base/utf8.h"

namespace nyvalo::sql::format {

namespace {

using base::Overload;

// Wraps text in single quotes and doubles each quote inside it, so it's becomes 'it''s'.
void append_quoted(std::string& out, std::string_view text) {
  out += '\'';
  for (char ch : text) {
    if (ch == '\'') out += '\'';
    out += ch;
  }
  out += '\'';
}

// Columns print bare and literals quoted. Function calls print as name(arg, arg), with each
// argument formatted recursively, so a nested call like lower(trim(title)) comes out whole.
void append_expr(std::string& out, const Expr& expr) {
  std::visit(Overload{
                 [&](const Expr::Column& c) { out += c.name; },
                 [&](const Expr::Literal& l) { append_quoted(out, l.text); },
                 [&](const Expr::Func& f) {
                   out += f.name;
                   out += '(';
                   for (size_t i = 0; i < f.args.size(); ++i) {
                     if (i > 0) out += ", ";
                     append_expr(out, f.args[i]);
                   }
                   out += ')';
                 },
             },
             expr.node);
}

void append_alias(std::string& out, const std::optional<std::string>& alias) {
  if (!alias) return;
  out += " AS ";
  out += *alias;
}

void append_select_item(std::string& out, const SelectExpr& item) {
  std::visit(Overload{
                 [&](const SelectExpr::Star&) { out += '*'; },
                 [&](const SelectExpr::Column& c) {
                   out += c.name;
                   append_alias(out, c.alias);
                 },
                 [&](const SelectExpr::Aggregate& a) {
                   out += agg_func_name(a.func);
                   out += '(';
                   // An aggregate without an argument prints the function name followed by (*).
                   if (a.arg) {
                     append_expr(out, *a.arg);
                   } else {
                     out += '*';
                   }
                   out += ')';
                   append_alias(out, a.alias);
                 },
                 [&](const SelectExpr::Expression& e) {
                   append_expr(out, e.expr);
                   append_alias(out, e.alias);
                 },
             },
             item.node);
}

// Clause words that end a predicate's AND list when they follow the AND.
bool stops_and_list(std::string_view column) {
  // Matching is exact byte equality against these lower-case spellings.
  static constexpr std::string_view kWords[] = {
      "join",   "hyde",   "crag",   "group",  "order",   "limit",     "graph",      "boost",
      "decay",  "having", "offset", "sparse", "vector",  "fusion",    "stream",     "facets",
      "explain", "highlight", "distributed",
  };
  for (std::string_view word : kWords) {
    if (column == word) return true;
  }
  return false;
}

void append_pred(std::string& out, const WherePred& pred);

// Whether a member of an And (is_and) or Or needs parentheses to parse back as that member:
// a group inside a group of its own kind, an Or inside an And, and a comparison after AND whose
// column is a clause word. An And inside an Or binds tighter and needs none.
bool needs_parens(const WherePred& member, bool in_and, bool first) {
  // Traced: an And inside an And gets parentheses, an And inside an Or gets none, and an Or inside
  // either kind of group gets them.
  if (std::holds_alternative<WherePred::And>(member.node)) return in_and;
  if (std::holds_alternative<WherePred::Or>(member.node)) return true;
  // Only a non-first member of an And is checked. So a = '1' AND limit = '2' prints as a = '1' AND
  // (limit = '2'), while limit = '2' AND a = '1' keeps its first member bare.
  if (!in_and || first) return false;
  // Predicates without a plain column, such as FuncCompare, take the generic case and never get
  // parentheses here.
  return std::visit(Overload{
                        [](const WherePred::Compare& p) { return stops_and_list(p.column); },
                        [](const WherePred::In& p) { return stops_and_list(p.column); },
                        [](const WherePred::Between& p) { return stops_and_list(p.column); },
                        [](const WherePred::Like& p) { return stops_and_list(p.column); },
                        [](const auto&) { return false; },
                    },
                    member.node);
}

// Members are joined by " AND " or " OR " as is_and says, each wrapped in parentheses when
// needs_parens asks; an empty list writes nothing.
void append_group(std::string& out, const std::vector<WherePred>& members, bool is_and) {
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += is_and ? " AND " : " OR ";
    const bool parens = needs_parens(members[i], is_and, i == 0);
    if (parens) out += '(';
    append_pred(out, members[i]);
    if (parens) out += ')';
  }
}

void append_pred(std::string& out, const WherePred& pred) {
  std::visit(Overload{
                 [&](const WherePred::Compare& p) {
                   out += p.column;
                   out += ' ';
                   out += compare_op_text(p.op);
                   out += ' ';
                   append_quoted(out, p.value);
                 },
                 [&](const WherePred::FuncCompare& p) {
                   append_expr(out, p.func);
                   out += ' ';
                   out += compare_op_text(p.op);
                   out += ' ';
                   append_quoted(out, p.value);
                 },
                 [&](const WherePred::In& p) {
                   // An IN list prints each value quoted, as in status IN ('a', 'b').
                   out += p.column;
                   out += " IN (";
                   for (size_t i = 0; i < p.values.size(); ++i) {
                     if (i > 0) out += ", ";
                     append_quoted(out, p.values[i]);
                   }
                   out += ')';
                 },
                 [&](const WherePred::Between& p) {
                   out += p.column;
                   out += p.negated ? " NOT BETWEEN " : " BETWEEN ";
                   append_quoted(out, p.low);
                   out += " AND ";
                   append_quoted(out, p.high);
                 },
                 [&](const WherePred::Like& p) {
                   out += p.column;
                   out += p.negated ? " NOT LIKE " : " LIKE ";
                   append_quoted(out, p.pattern);
                 },
                 [&](const WherePred::And& p) { append_group(out, p.members, true); },
                 [&](const WherePred::Or& p) { append_group(out, p.members, false); },
             },
             pred.node);
}

void append_joined(std::string& out, const std::vector<std::string>& names) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
}

void append_select(std::string& out, const SelectStmt& s) {
  // Each WITH entry's query is formatted by a recursive call, so a CTE may itself carry CTEs; the
  // list ends with one space before SELECT.
  if (!s.ctes.empty()) {
    out += "WITH ";
    for (size_t i = 0; i < s.ctes.size(); ++i) {
      if (i > 0) out += ", ";
      out += s.ctes[i].name;
      out += " AS (";
      append_select(out, *s.ctes[i].query);
      out += ')';
    }
    out += ' ';
  }
  out += "SELECT ";
  if (s.distinct) out += "DISTINCT ";
  for (size_t i = 0; i < s.select_list.size(); ++i) {
    if (i > 0) out += ", ";
    append_select_item(out, s.select_list[i]);
  }
  // An empty select list leaves no extra space, giving SELECT FROM t.
  if (!s.select_list.empty()) out += ' ';
  out += "FROM ";
  out += s.table;
  if (s.join) {
    // Both sides of the ON condition are always qualified: the left column with the FROM table,
    // the right with the joined table, as in FROM a JOIN b ON a.id = b.a_id.
    out += " JOIN " + s.join->table + " ON " + s.table + "." + s.join->left_column + " = " +
           s.join->table + "." + s.join->right_column;
  }
  if (s.where_clause) {
    out += " WHERE ";
    append_pred(out, *s.where_clause);
  }
  if (s.sparse_method) {
    // The column name body is fixed text and the method is upper-cased. So method bm25 with query
    // 'cat' and k1 1.2 gives SPARSE SEARCH body BM25('cat', k1=1.2).
    out += " SPARSE SEARCH body ";
    out += base::utf8::to_upper_ascii(*s.sparse_method);
    out += '(';
    if (s.sparse_query) append_quoted(out, *s.sparse_query);
    if (s.k1) out += ", k1=" + f32_text(*s.k1);
    if (s.b) out += ", b=" + f32_text(*s.b);
    out += ')';
  }
  if (s.vector_search) {
    // The column embedding is also fixed text. A literal vector prints as elements like [0.5, 1],
    // a text query prints quoted, and neither leaves ANN().
    out += " VECTOR SEARCH embedding ANN(";
    if (s.vector_literal) {
      out += '[';
      for (size_t i = 0; i < s.vector_literal->size(); ++i) {
        if (i > 0) out += ", ";
        out += f32_text((*s.vector_literal)[i]);
      }
      out += ']';
    } else if (s.vector_text) {
      append_quoted(out, *s.vector_text);
    }
    out += ')';
  }
  if (s.fusion_k != 60) out += " FUSION K " + std::to_string(s.fusion_k);
  if (s.graph_expand) out += " GRAPH EXPAND " + std::to_string(s.graph_depth);
  if (s.order_by) {
    out += " ORDER BY ";
    if (s.order_by->key) {
      append_expr(out, *s.order_by->key);
    } else {
      out += s.order_by->column;
    }
    out += s.order_by->descending ? " DESC" : " ASC";
  }
  if (!s.group_by.empty()) {
    out += " GROUP BY ";
    for (size_t i = 0; i < s.group_by.size(); ++i) {
      if (i > 0) out += ", ";
      // group_by_exprs may be shorter than group_by. An expression is used only when its index
      // exists and the entry holds one; otherwise the plain name prints.
      if (i < s.group_by_exprs.size() && s.group_by_exprs[i]) {
        append_expr(out, *s.group_by_exprs[i]);
      } else {
        out += s.group_by[i];
      }
    }
  }
  if (s.having) {
    out += " HAVING ";
    append_pred(out, *s.having);
  }
  if (!s.facets.empty()) {
    out += " FACETS (";
    append_joined(out, s.facets);
    out += ')';
  }
  // Each boost becomes its own clause, in the vector's order: BOOST(title, 2) BOOST(body, 0.5).
  for (const auto& [field, factor] : s.boosts) out += " BOOST(" + field + ", " + f32_text(factor) + ")";
  if (s.decay) out += " DECAY(" + s.decay->first + ", half_life=" + f32_text(s.decay->second) + ")";
  if (s.highlight) {
    out += " HIGHLIGHT";
    if (s.snippet_len) out += "(" + std::to_string(*s.snippet_len) + ")";
  }
  // Unlike FUSION K and OFFSET, LIMIT has no omitted value, so every formatted statement carries
  // one.
  out += " LIMIT " + std::to_string(s.limit);
  if (s.offset != 0) out += " OFFSET " + std::to_string(s.offset);
  if (s.hyde) out += " HYDE";
  if (s.crag) out += " CRAG";
  if (s.distributed) out += " DISTRIBUTED";
  if (s.stream) out += " STREAM";
  if (s.explain) out += " EXPLAIN";
}

}  // namespace

std::string f32_text(float value) {
  if (std::isnan(value)) return "nan";
  // The 2^64 threshold below is exact in f32, so 1e20f gets .0 appended while 1e19f, below it,
  // does not.
  std::string out = base::json::plain_f32_text(value);
  // Whole numbers from 2^64 on keep a fractional part, so they never read back as integers.
  if (std::isfinite(value) && std::fabs(value) >= 18446744073709551616.0f) out += ".0";
  return out;
}

std::string format_select(const SelectStmt& select) {
  std::string out;
  // 128 bytes is only a starting capacity; longer statements grow the string as usual.
  out.reserve(128);
  append_select(out, select);
  return out;
}

}  // namespace nyvalo::sql::format
