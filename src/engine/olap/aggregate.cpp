/*
 * Answers an aggregate SELECT by first rewriting GROUP BY aliases, then checking the aggregates
 * and output names, then collecting the search hits and the JOIN filter that restrict which rows
 * count. A COUNT with no filters is read from the stored row count; otherwise `compile` turns the
 * statement into a `Program` whose column slots, key parts and aggregate arguments drive the scan.
 * `scan_groups` tries the column path first, else runs one `PartAggregator` per scan part in
 * parallel and merges the partial group tables in part order. The finished groups are filtered by
 * HAVING, sorted by key and paged by OFFSET and LIMIT. The `Program` holds pointers to the
 * caller's hit set and join filter, so both must outlive the scan.
 */
#include "engine/olap/aggregate.h"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "base/clock.h"
#include "base/text_format.h"
#include "core/typed_compare.h"
#include "engine/expr/metadata_filter.h"
#include "engine/olap/column_aggregate.h"
#include "engine/olap/groups.h"
#include "engine/olap/join_filter.h"
#include "engine/olap/program.h"

namespace nyvalo::engine::olap {

namespace {

// Written into a group key part whose value is missing or Null.
constexpr std::string_view kNoValue = "_null";
// The key of the single group when there is no GROUP BY; it is also the one group column name in
// the output.
constexpr std::string_view kAllKey = "_all";

// True only for two-letter names spelling "id" in any ASCII case, such as "Id" or "iD"; such a
// name stands for the row id rather than a stored field.
bool is_id_name(std::string_view name) {
  return name.size() == 2 && (name[0] == 'i' || name[0] == 'I') && (name[1] == 'd' || name[1] == 'D');
}

// A uint64_t has at most 20 decimal digits, so the 24-byte buffer always holds it.
void append_u64(std::string& out, uint64_t v) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// The number an aggregate argument contributes: Int, Float, Bool, or Text that reads as a number.
std::optional<double> number_of(const scalar::ScalarValue& value) {
  switch (value.kind()) {
    case scalar::ScalarValue::Kind::Text:
      return scalar::read_number(value.text_value());
    case scalar::ScalarValue::Kind::Int:
    case scalar::ScalarValue::Kind::Float:
    case scalar::ScalarValue::Kind::Bool: return value.as_f64();
    case scalar::ScalarValue::Kind::Null: break;
  }
  // Null yields no number, so that argument adds nothing to its accumulator.
  return std::nullopt;
}

// The statement with each GROUP BY name that is a select-list alias grouping by that item's
// expression (a column under another name, or a function call), its group column still named by
// the alias; none when no name is an alias. An aggregate's alias cannot be grouped by.
Result<std::optional<sql::SelectStmt>> with_group_by_aliases(const sql::SelectStmt& stmt) {
  // Stays empty until the first alias is found, so a statement with no aliases is never copied and
  // the caller runs it as it is.
  std::optional<sql::SelectStmt> out;
  for (size_t i = 0; i < stmt.group_by.size(); ++i) {
    // A GROUP BY entry that already carries an expression is left alone.
    if (i < stmt.group_by_exprs.size() && stmt.group_by_exprs[i]) continue;
    const std::string& name = stmt.group_by[i];
    std::optional<sql::Expr> expr;
    for (const sql::SelectExpr& item : stmt.select_list) {
      if (const auto* column = std::get_if<sql::SelectExpr::Column>(&item.node)) {
        // Only an alias that renames counts: with `SELECT city AS town ... GROUP BY town`, the
        // group is taken by column city, but an item aliased to its own name stays a plain column.
        if (column->alias == name && column->name != name) expr = sql::Expr{sql::Expr::Column{column->name}};
      } else if (const auto* call = std::get_if<sql::SelectExpr::Expression>(&item.node)) {
        if (call->alias == name) expr = call->expr;
      } else if (const auto* aggregate = std::get_if<sql::SelectExpr::Aggregate>(&item.node)) {
        if (aggregate->alias == name) return Err(base::format_text("GROUP BY {} names an aggregate", name));
      }
      // The first select item that matches decides the expression.
      if (expr) break;
    }
    if (!expr) continue;
    if (!out) {
      out = stmt;
      // Sized to match group_by, so entries left unset stay plain-column groups.
      out->group_by_exprs.resize(stmt.group_by.size());
    }
    out->group_by_exprs[i] = std::move(expr);
  }
  return out;
}

// Each column name the WHERE clause, the keys or the arguments mention gets a slot, so the scan
// reads only those columns.
Program compile(const sql::SelectStmt& stmt, std::span<const AggSpec> specs,
                const scalar::ColumnTypeMap& types) {
  Program program;
  if (stmt.where_clause) {
    // WHERE sees "id" as an Int column, so numeric tests on id compare numbers; add_row puts the
    // row id into that slot.
    scalar::ColumnTypeMap where_types = types;
    where_types.insert_or_assign("id", core::ColumnType::Int);
    program.where = metadata_filter::compile_predicate(*stmt.where_clause, where_types, program.slots);
  }
  program.grouped = !stmt.group_by.empty();
  for (size_t i = 0; i < stmt.group_by.size(); ++i) {
    KeyPart part;
    const auto* expr = i < stmt.group_by_exprs.size() && stmt.group_by_exprs[i]
                           ? &*stmt.group_by_exprs[i]
                           : nullptr;
    if (expr) {
      part.expr = scalar::compile_expr(*expr, types, program.slots);
    } else if (is_id_name(stmt.group_by[i])) {
      part.is_id = true;
    } else {
      part.slot = program.slots.slot_of(stmt.group_by[i]);
    }
    program.key_parts.push_back(std::move(part));
  }
  for (const AggSpec& spec : specs) {
    AggArg arg;
    arg.kind = spec.kind;
    // COUNT never evaluates an argument: it counts every row that passes the filters.
    if (spec.kind != sql::AggFunc::Count && spec.arg) {
      arg.expr = scalar::compile_expr(*spec.arg, types, program.slots);
      // A bare stored column is marked so add_row can parse its stored text directly instead of
      // evaluating the expression.
      arg.field = arg.expr->kind == scalar::CompiledExpr::Kind::Column &&
                  arg.expr->role == scalar::CompiledExpr::Role::Field;
    }
    program.args.push_back(std::move(arg));
    program.kinds.push_back(spec.kind);
  }
  // Registers the left join column as a slot so the scan reads it for the join test.
  if (stmt.join) program.join_slot = program.slots.slot_of(stmt.join->left_column);
  // Set when any compiled part mentioned exactly "id"; that slot later receives the row id.
  for (size_t i = 0; i < program.slots.names.size(); ++i) {
    if (program.slots.names[i] == "id") program.id_slot = static_cast<uint32_t>(i);
  }
  // The decimal id text is built per row only when a slot or a key part needs it.
  program.needs_id_text =
      program.id_slot.has_value() ||
      std::any_of(program.key_parts.begin(), program.key_parts.end(), [](const KeyPart& p) { return p.is_id; });
  return program;
}

// Aggregates the rows of one part into its own group table.
class PartAggregator {
 public:
  // The group table holds one accumulator per aggregate for each group; the fields, id text and
  // key buffers are reused from row to row.
  PartAggregator(const Program& program) : program_(program), groups_(program.kinds.size()) {}

  void add_row(uint64_t id, std::span<const std::optional<std::string_view>> values) {
    // Rows outside the search hits are dropped before any field is read.
    if (program_.allowed && !program_.allowed->contains(id)) return;
    // The stored field, before an "id" slot takes the row id for WHERE.
    if (program_.join && !program_.join->keeps(values[*program_.join_slot])) return;
    fields_.assign(values.begin(), values.end());
    // Padding to the slot count keeps every slot index valid; the added entries are empty.
    fields_.resize(program_.slots.names.size());
    if (program_.needs_id_text) {
      id_text_.clear();
      append_u64(id_text_, id);
      // `fields_` now views `id_text_`, which stays valid until the next row clears it.
      if (program_.id_slot) fields_[*program_.id_slot] = std::string_view(id_text_);
    }
    if (program_.where && !metadata_filter::predicate_matches(*program_.where, fields_, program_.now_ms)) {
      return;
    }
    const scalar::FieldRow row{id, std::nullopt, std::nullopt, fields_};
    // Without GROUP BY every row goes to group 0. If no row passes the filters, no group is made
    // and the answer has no row.
    uint32_t group = 0;
    if (program_.grouped) {
      build_key(row);
      group = groups_.find_or_insert(key_);
    } else if (groups_.size() == 0) {
      group = groups_.find_or_insert(kAllKey);  // the one group, created by the first row
    }
    const auto accumulators = groups_.accumulators(group);
    for (size_t i = 0; i < program_.args.size(); ++i) {
      const AggArg& arg = program_.args[i];
      if (arg.kind == sql::AggFunc::Count) {
        // Each row that passes the filters adds one to every COUNT.
        ++accumulators[i].count;
        continue;
      }
      if (!arg.expr) continue;
      std::optional<double> number;
      if (arg.field) {
        // A missing stored field contributes nothing; a present one is parsed without evaluating
        // the expression.
        if (const auto& stored = fields_[arg.expr->slot]) number = field_number(*arg.expr, *stored);
      } else {
        number = number_of(scalar::eval_compiled(*arg.expr, row, program_.now_ms));
      }
      // Values that do not read as numbers are skipped, so text such as "abc" leaves the
      // accumulator unchanged.
      if (number) accumulate(arg.kind, accumulators[i], *number);
    }
  }

  GroupTable& groups() { return groups_; }

 private:
  // Joins the parts with '|', in the same format as group_key_eval; grouping by city and year, a
  // row with city "Oslo" and no year gets the key "Oslo|_null".
  void build_key(const scalar::FieldRow& row) {
    key_.clear();
    for (size_t i = 0; i < program_.key_parts.size(); ++i) {
      const KeyPart& part = program_.key_parts[i];
      if (i > 0) key_.push_back('|');
      if (part.expr) {
        if (!scalar::eval_compiled(*part.expr, row, program_.now_ms).append_string(key_)) {
          key_ += kNoValue;
        }
      } else if (part.is_id) {
        key_ += id_text_;
      } else if (const auto& value = fields_[part.slot]) {
        key_ += *value;
      } else {
        key_ += kNoValue;
      }
    }
  }

  // A reference: the Program must outlive the aggregator.
  const Program& program_;
  GroupTable groups_;
  std::vector<std::optional<std::string_view>> fields_;
  std::string id_text_;
  std::string key_;
};

// True when the statement has a sparse query, a vector search flag, a vector literal or vector
// text.
bool has_search_part(const sql::SelectStmt& stmt) {
  return stmt.sparse_query.has_value() || stmt.vector_search || stmt.vector_literal.has_value() ||
         stmt.vector_text.has_value();
}

// The ids the search clause returns: the statement as a retrieval of "id" alone.
Result<std::vector<uint64_t>> search_hit_ids(const OlapSource& engine,
                                             const sql::SelectStmt& stmt) {
  sql::SelectStmt copy = stmt;
  copy.select_list.clear();
  copy.select_list.push_back(sql::SelectExpr{sql::SelectExpr::Column{"id", std::nullopt}});
  // Grouping and HAVING are removed so the search runs as a plain retrieval.
  copy.group_by.clear();
  copy.group_by_exprs.clear();
  copy.having.reset();
  // When a non-empty sparse query appears with a vector part, the vector part is dropped and the
  // sparse query alone picks the hits.
  if (copy.sparse_query && !copy.sparse_query->empty() &&
      (copy.vector_search || copy.vector_literal || copy.vector_text)) {
    copy.vector_search = false;
    copy.vector_literal.reset();
    copy.vector_text.reset();
  }
  return engine.search_ids(copy);
}

Result<GroupTable> scan_groups(const OlapSource& engine, const std::string& table,
                               const Program& program) {
  // Any result from the column path, including an error, is the answer, and no rows are scanned.
  if (std::optional<Result<GroupTable>> columns = aggregate_columns(engine, table, program)) {
    return std::move(*columns);
  }
  NYVALO_ASSIGN_OR_RETURN(const ScanPlan plan, engine.plan_scan(table));
  // Each part writes only its own partial table and status, so the parallel tasks share no mutable
  // slot.
  std::vector<std::optional<GroupTable>> partials(plan.parts);
  std::vector<Status> statuses(plan.parts);
  const auto run_part = [&](size_t part) {
    PartAggregator aggregator(program);
    statuses[part] = plan.scan_part(
        part, program.slots.names,
        [&](uint64_t id, std::span<const std::optional<std::string_view>> values) -> Status {
          aggregator.add_row(id, values);
          return {};
        });
    // The groups are kept even when the part failed; its status is checked in the merge loop.
    partials[part].emplace(std::move(aggregator.groups()));
  };
  // A single part runs on the calling thread; zero parts leave the total empty.
  if (plan.parts == 1) {
    run_part(0);
  } else if (plan.parts > 1) {
    tbb::task_arena arena;
    arena.execute([&] {
      tbb::parallel_for(size_t{0}, plan.parts, [&](size_t part) { run_part(part); });
    });
  }
  GroupTable total(program.kinds.size());
  // Merging in part order keeps key order and float sums independent of thread scheduling; the
  // first failing part's status is returned.
  for (size_t part = 0; part < plan.parts; ++part) {
    NYVALO_TRY(statuses[part]);
    total.merge_from(*partials[part], program.kinds);
  }
  return total;
}

}  // namespace

// number_of(eval of a plain field) without the text copy for the common declared types.
bool field_number_is_plain(const scalar::CompiledExpr& expr) {
  // Undeclared, Text and Float columns parse their stored text as a number directly.
  return !expr.declared || *expr.declared == core::ColumnType::Text || *expr.declared == core::ColumnType::Float;
}

std::optional<double> field_number(const scalar::CompiledExpr& expr, std::string_view stored) {
  if (field_number_is_plain(expr)) return scalar::read_number(stored);
  // An Int column first tries an exact integer parse, then falls back to the general reader, so a
  // stored "2.5" still gives 2.5.
  if (*expr.declared == core::ColumnType::Int) {
    if (const auto v = core::parse_int_value(stored)) return static_cast<double>(*v);
    return scalar::read_number(stored);
  }
  // Any other declared type goes through its typed value, for instance a Bool, and then number_of.
  return number_of(scalar::typed_field_value(expr.declared, stored));
}

// Specs are in select-list order; index i here matches accumulator i and value column i.
std::vector<AggSpec> agg_specs_of(const sql::SelectStmt& stmt) {
  std::vector<AggSpec> specs;
  for (const auto& item : stmt.select_list) {
    if (const auto* agg = std::get_if<sql::SelectExpr::Aggregate>(&item.node)) {
      specs.push_back(AggSpec{agg->alias, agg->arg, agg->func});
    }
  }
  return specs;
}

std::string agg_value_name(const AggSpec& spec) {
  if (spec.alias) return *spec.alias;
  std::string_view prefix;
  switch (spec.kind) {
    // COUNT ignores its argument, so COUNT(*) and COUNT(x) are both named "count", which
    // run_aggregate_at then rejects as a duplicate.
    case sql::AggFunc::Count: return "count";
    case sql::AggFunc::Sum: prefix = "sum_"; break;
    case sql::AggFunc::Avg: prefix = "avg_"; break;
    case sql::AggFunc::Min: prefix = "min_"; break;
    case sql::AggFunc::Max: prefix = "max_"; break;
  }
  std::string name(prefix);
  if (spec.arg) {
    // SUM(price) without an alias becomes "sum_" followed by the argument's alias text.
    spec.arg->append_alias(name);
  } else {
    name += "value";
  }
  return name;
}

std::string metadata_field_value(std::string_view name, uint64_t id,
                                 const scalar::MetadataMap& metadata) {
  if (is_id_name(name)) return std::to_string(id);
  // Looked up by exact name, unlike id.
  if (const auto it = metadata.find(std::string(name)); it != metadata.end()) return it->second;
  return std::string(kNoValue);
}

std::string group_key_eval(std::span<const std::string> names,
                           std::span<const std::optional<sql::Expr>> exprs,
                           const scalar::RowContext& row, const scalar::ColumnTypeMap& types,
                           int64_t now_ms) {
  // Uses the same key format as PartAggregator::build_key, so keys built either way match.
  if (names.empty()) return std::string(kAllKey);
  std::string key;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) key.push_back('|');
    if (i < exprs.size() && exprs[i]) {
      const auto value = scalar::eval_expr(*exprs[i], row, types, now_ms);
      if (!value.append_string(key)) key += kNoValue;
    } else {
      key += metadata_field_value(names[i], row.id, row.metadata);
    }
  }
  return key;
}

bool having_matches(const sql::WherePred& predicate, std::string_view key,
                    std::span<const double> values, const base::StringMap<size_t>& names,
                    std::span<const std::string> group_by) {
  const auto value_of = [&](std::string_view column) -> std::optional<double> {
    const auto it = names.find(column);
    if (it == names.end()) return std::nullopt;
    // An unknown name gives no number and falls through to the group-column test; a known name
    // whose index lies past the values reads as 0.
    return it->second < values.size() ? values[it->second] : 0.0;
  };
  const auto is_group_column = [&](std::string_view column) {
    // Only the first GROUP BY name is a group column, and its test compares the whole key: with
    // key "Oslo|7", `city = 'Oslo'` is false.
    return !group_by.empty() && group_by.front() == column;
  };
  return std::visit(
      [&](const auto& node) -> bool {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, sql::WherePred::Compare>) {
          if (const auto w = value_of(node.column)) {
            // A literal that is not a number compares as 0.
            const double v = scalar::read_number(node.value).value_or(0.0);
            constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
            switch (node.op) {
              // Equality allows an absolute difference below double epsilon, which for large
              // values is an exact match.
              case sql::CompareOp::Eq: return std::fabs(*w - v) < kEpsilon;
              case sql::CompareOp::NotEq: return std::fabs(*w - v) >= kEpsilon;
              case sql::CompareOp::Lt: return *w < v;
              case sql::CompareOp::LtEq: return *w <= v;
              case sql::CompareOp::Gt: return *w > v;
              case sql::CompareOp::GtEq: return *w >= v;
            }
            return false;
          }
          if (!is_group_column(node.column)) return false;
          if (node.op == sql::CompareOp::Eq) return key == node.value;
          if (node.op == sql::CompareOp::NotEq) return key != node.value;
          return false;
        } else if constexpr (std::is_same_v<T, sql::WherePred::FuncCompare>) {
          // Function comparisons never match in HAVING.
          return false;
        } else if constexpr (std::is_same_v<T, sql::WherePred::In>) {
          if (!is_group_column(node.column)) return false;
          return std::find(node.values.begin(), node.values.end(), key) != node.values.end();
        } else if constexpr (std::is_same_v<T, sql::WherePred::Between>) {
          const auto w = value_of(node.column);
          if (!w) return false;
          // A bound that does not read as a number leaves that side open.
          const double low = scalar::read_number(node.low).value_or(-std::numeric_limits<double>::infinity());
          const double high = scalar::read_number(node.high).value_or(std::numeric_limits<double>::infinity());
          // NOT BETWEEN flips the range test.
          return (low <= *w && *w <= high) != node.negated;
        } else if constexpr (std::is_same_v<T, sql::WherePred::Like>) {
          if (!is_group_column(node.column)) return false;
          return metadata_filter::like_matches(key, node.pattern) != node.negated;
        } else if constexpr (std::is_same_v<T, sql::WherePred::And>) {
          for (const auto& member : node.members) {
            if (!having_matches(member, key, values, names, group_by)) return false;
          }
          return true;
        } else {
          for (const auto& member : node.members) {
            if (having_matches(member, key, values, names, group_by)) return true;
          }
          return false;
        }
      },
      predicate.node);
}

Result<AggregateTable> run_aggregate(const OlapSource& engine, const sql::SelectStmt& stmt) {
  // One instant serves the whole query, so time functions agree across all rows.
  return run_aggregate_at(engine, stmt, base::unix_millis_now());
}

Result<AggregateTable> run_aggregate_at(const OlapSource& engine, const sql::SelectStmt& stmt,
                                        int64_t now_ms) {
  NYVALO_ASSIGN_OR_RETURN(const std::optional<sql::SelectStmt> aliased, with_group_by_aliases(stmt));
  // The rewritten statement carries expressions for every alias found, so the recursive call finds
  // none and runs it directly.
  if (aliased) return run_aggregate_at(engine, *aliased, now_ms);
  const std::vector<AggSpec> specs = agg_specs_of(stmt);
  if (specs.empty()) return Err("analytics SELECT requires at least one aggregate expression");
  // Without GROUP BY only COUNT is accepted.
  if (stmt.group_by.empty() &&
      std::any_of(specs.begin(), specs.end(), [](const AggSpec& s) { return s.kind != sql::AggFunc::Count; })) {
    return Err("analytics SELECT without GROUP BY supports only COUNT(*)");
  }
  AggregateTable table;
  for (const AggSpec& spec : specs) table.value_columns.push_back(agg_value_name(spec));
  table.group_columns = stmt.group_by.empty() ? std::vector<std::string>{std::string(kAllKey)}
                                              : stmt.group_by;
  // Outputs are keyed by name: two of one name would lose one of them.
  for (size_t i = 0; i < table.value_columns.size(); ++i) {
    const std::string& name = table.value_columns[i];
    // A name is rejected if an earlier value column or any group column already uses it.
    const bool again = std::find(table.value_columns.begin(), table.value_columns.begin() + static_cast<ptrdiff_t>(i),
                                 name) != table.value_columns.begin() + static_cast<ptrdiff_t>(i) ||
                       std::find(table.group_columns.begin(), table.group_columns.end(), name) !=
                           table.group_columns.end();
    if (again) return Err(base::format_text("output column {} is named twice", name));
  }

  std::optional<std::unordered_set<uint64_t>> allowed;
  const bool search = has_search_part(stmt);
  if (search) {
    // The search runs before the scan, and its hit ids become the allowed set.
    Result<std::vector<uint64_t>> hits = search_hit_ids(engine, stmt);
    if (!hits) return Err(std::move(hits).error());
    allowed.emplace(hits->begin(), hits->end());
  }
  engine.ensure_table(stmt.table);
  const scalar::ColumnTypeMap types = engine.column_types(stmt.table);

  std::optional<JoinFilter> join;
  if (stmt.join) {
    Result<JoinFilter> made = JoinFilter::make(engine, *stmt.join);
    if (!made) return Err(std::move(made).error());
    join.emplace(std::move(*made));
  }

  std::vector<std::pair<std::string, std::vector<double>>> rows;
  // All aggregates here are COUNTs, so every spec gets the stored row count.
  if (stmt.group_by.empty() && !search && !stmt.where_clause && !stmt.join) {
    // COUNT without GROUP BY, WHERE or search: the stored row count, no row read.
    NYVALO_ASSIGN_OR_RETURN(const uint64_t n, engine.table_row_count(stmt.table));
    rows.emplace_back(std::string(kAllKey), std::vector<double>(specs.size(), static_cast<double>(n)));
  } else {
    Program program = compile(stmt, specs, types);
    program.now_ms = now_ms;
    // These pointers refer to locals that stay alive until scan_groups returns.
    if (allowed) program.allowed = &*allowed;
    if (join) program.join = &*join;
    NYVALO_ASSIGN_OR_RETURN(const GroupTable groups, scan_groups(engine, stmt.table, program));
    rows.reserve(groups.size());
    for (uint32_t g = 0; g < groups.size(); ++g) {
      const auto accumulators = groups.accumulators(g);
      std::vector<double> values(specs.size());
      // Each accumulator is turned into the aggregate's final value, such as the average for AVG.
      for (size_t i = 0; i < specs.size(); ++i) values[i] = final_value(specs[i].kind, accumulators[i]);
      rows.emplace_back(groups.key(g), std::move(values));
    }
  }

  if (stmt.having) {
    base::StringMap<size_t> names;
    // HAVING refers to aggregates by their output column names.
    for (size_t i = 0; i < table.value_columns.size(); ++i) names.insert_or_assign(table.value_columns[i], i);
    std::erase_if(rows, [&](const auto& row) {
      return !having_matches(*stmt.having, row.first, row.second, names, stmt.group_by);
    });
  }
  // Keys compare as byte strings, so "10" sorts before "9".
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // An offset past the end leaves no rows.
  const size_t skip = std::min<size_t>(stmt.offset, rows.size());
  rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(skip));
  // A LIMIT of 0 means no limit.
  if (stmt.limit != 0 && rows.size() > stmt.limit) rows.resize(stmt.limit);
  for (auto& [key, values] : rows) {
    table.group_keys.push_back(std::move(key));
    table.values.push_back(std::move(values));
  }
  return table;
}

}  // namespace nyvalo::engine::olap
