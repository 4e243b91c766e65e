// The answers of SELECT execution: the rows of a table scan, a retrieval, a view or an EXPLAIN
// (SqlSearchResult), or the analytics table of an aggregate. Owned values handed to the caller;
// nothing in them refers back into the engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/candidate.h"
#include "core/query_types.h"
#include "engine/run_stats.h"
#include "engine/olap/aggregate.h"

namespace nyvalo::engine::sql_exec {

// One output column, one value per row: ids ("id"), scores ("score") or texts (the document
// text, snippets, metadata and expression columns).
using SqlProjectedColumn =
    std::variant<std::vector<uint64_t>, std::vector<float>, std::vector<std::string>>;

using NamedColumn = std::pair<std::string, SqlProjectedColumn>;

// The row answer of a SELECT: the rows in output order with their projected columns (parallel to
// `candidates`), facet counts (retrieval only), the plan text (EXPLAIN only) and the counters.
struct SqlSearchResult {
  core::CandidateSet candidates;
  std::vector<NamedColumn> columns;
  std::vector<core::FacetResult> facets;
  std::optional<std::string> explain;
  DagRunStats stats;

  bool operator==(const SqlSearchResult&) const = default;
};

// A SELECT's answer: rows, or the analytics table of the aggregate path.
using SqlSelectResult = std::variant<SqlSearchResult, olap::AggregateTable>;

}  // namespace nyvalo::engine::sql_exec
