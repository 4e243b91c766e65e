// The aggregate path of SELECT: scans a table's live rows (optionally only the hits of the
// statement's search clause, and only those its JOIN keeps, see join_keys.h), filters them with
// WHERE, groups them by the GROUP BY values,
// accumulates COUNT, SUM, AVG, MIN and MAX per group, keeps the groups HAVING allows, orders them
// by key and pages them. Where the table's columns can answer the statement (column_aggregate.h)
// they are read instead of rows. Otherwise rows are scanned part by part (segments) in parallel
// into partial group tables merged in part order. Either way the answer does not depend on the
// thread count, except that a float SUM or AVG may differ in its last bits from a one-thread sum.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/siphash.h"
#include "engine/expr/table_source.h"
#include "engine/expr/functions.h"
#include "sql/ast.h"

namespace nyvalo::engine::olap {

// One aggregate item of the select list, in select-list order.
struct AggSpec {
  std::optional<std::string> alias;
  std::optional<sql::Expr> arg;  // absent for COUNT(*)
  sql::AggFunc kind = sql::AggFunc::Count;
};

// The analytics table an aggregate SELECT answers: group names ("_all" without GROUP BY), one
// key per returned group, the value column names and one row of values per group.
struct AggregateTable {
  std::vector<std::string> group_columns;
  std::vector<std::string> group_keys;
  std::vector<std::string> value_columns;
  std::vector<std::vector<double>> values;

  bool operator==(const AggregateTable&) const = default;
};

// The AggSpec of every aggregate item of the select list.
std::vector<AggSpec> agg_specs_of(const sql::SelectStmt& stmt);

// The alias; else "count", or "sum_{}", "avg_{}", "min_{}", "max_{}" with the argument's alias
// ("value" without an argument).
std::string agg_value_name(const AggSpec& spec);

// "id" in any ASCII case: the id in decimal; else the field (exact name), "_null" when missing.
std::string metadata_field_value(std::string_view name, uint64_t id, const scalar::MetadataMap& metadata);

// The group key of a row: "_all" without GROUP BY, else the parts joined by "|" (a plain column
// by metadata_field_value, a function call by its value's text, "_null" for Null).
std::string group_key_eval(std::span<const std::string> names,
                           std::span<const std::optional<sql::Expr>> exprs,
                           const scalar::RowContext& row, const scalar::ColumnTypeMap& types,
                           int64_t now_ms);

// HAVING on one group: aggregates are named by their value-column names, the group by the first
// GROUP BY name (whose test reads the whole key); function comparisons are false.
bool having_matches(const sql::WherePred& predicate, std::string_view key,
                    std::span<const double> values, const base::StringMap<size_t>& names,
                    std::span<const std::string> group_by);

// Runs an aggregate SELECT with the query time taken now, or with the given one.
Result<AggregateTable> run_aggregate(const OlapSource& engine, const sql::SelectStmt& stmt);
Result<AggregateTable> run_aggregate_at(const OlapSource& engine, const sql::SelectStmt& stmt,
                                        int64_t now_ms);

}  // namespace nyvalo::engine::olap
