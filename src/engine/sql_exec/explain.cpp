/*
 * Builds the one-line EXPLAIN text for a SELECT by testing the statement's paths in a fixed order:
 * a materialized view first, then the aggregate path, then a plain table scan, and otherwise a
 * retrieval. The first three lines need at most a row count. The retrieval line also asks the
 * search pipeline how it would split the segments and which dense graph it would walk, and reads
 * the table's segment, worker and index settings from the database root.
 */
#include "engine/sql_exec/explain.h"

#include <algorithm>

#include "base/text_format.h"
#include "engine/dag_runner.h"
#include "engine/persist/view_store.h"
#include "engine/index_build/index_files.h"
#include "engine/persist/reads.h"
#include "engine/persist/table_settings.h"
#include "engine/search/pipeline.h"
#include "engine/sql_exec/clauses.h"
#include "engine/sql_exec/retrieval.h"

namespace nyvalo::engine::sql_exec {

namespace {

// Comma-joined with no spaces, e.g. {"a","b"} gives "a,b"; an empty list gives an empty string.
std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ',';
    out += names[i];
  }
  return out;
}

// " join {} on {}={}" for a JOIN (the joined table, the left and right columns), else nothing.
std::string join_part(const sql::SelectStmt& stmt) {
  if (!stmt.join) return {};
  return base::format_text(" join {} on {}={}", stmt.join->table, stmt.join->left_column, stmt.join->right_column);
}

// Without a database root the line keeps its defaults: segment_scan=n/a, segments=0,
// segment_workers=1, indexes=none, and dense_backend set to hnsw or none by the vector flag alone.
std::string retrieval_line(const DagRunner& runner, const sql::SelectStmt& stmt, bool sparse, bool vector,
                           uint32_t limit) {
  const persist::Path* root = runner.root();
  const std::string_view table = stmt.table;
  std::string_view dense_backend = vector ? "hnsw" : "none";
  std::string segment_scan = "n/a";
  uint32_t segments = 0;
  uint32_t workers = 1;
  std::string indexes = "none";
  if (root != nullptr) {
    // The segment steps the search would run and the graph its dense retriever walks, decided as
    // the pipeline decides them.
    core::Batch batch = retrieval_batch(runner, stmt);
    // A one-element query vector marks the batch as a vector search, so the segment steps and the
    // graph name are decided as they would be for a real query vector.
    if (vector) batch.query_vector = std::vector<float>{0.0f};
    const SegmentSteps steps = segment_steps_for(runner, batch, *read_table_disk_view(runner, table));
    segment_scan = segment_scan_name(steps);
    dense_backend = dense_graph_name(runner, batch, steps);
    // A segment count or worker setting that cannot be read shows as 0 segments or 1 worker
    // instead of failing the EXPLAIN.
    segments = persist::table_segment_count(*root, table).value_or(0);
    workers = persist::table_segment_workers(*root, table, &runner.caches).value_or(1);
    // Indexes stay "none" both when the sidecar list cannot be read and when it is empty.
    if (const auto names = persist::table_index_sidecars(*root, table); names && !names->empty()) {
      indexes = join_names(*names);
    }
  }
  std::string line = base::format_text(
      "RetrievalScan(table={} sparse={} vector={} dense_backend={} distributed={} hyde={} crag={} graph_expand={} "
      "fusion_k={} segment_scan={} segments={} segment_workers={} indexes=[{}] limit={} offset={}",
      table, sparse, vector, dense_backend, stmt.distributed, stmt.hyde, stmt.crag, stmt.graph_expand, stmt.fusion_k,
      segment_scan, segments, workers, indexes, limit, stmt.offset);
  line += join_part(stmt);
  // Rendered as column_direction, e.g. ORDER BY price DESC gives " order_by=price_desc".
  if (stmt.order_by) {
    line += base::format_text(" order_by={}_{}", stmt.order_by->column, stmt.order_by->descending ? "desc" : "asc");
  }
  if (!stmt.facets.empty()) line += base::format_text(" facets=[{}]", join_names(stmt.facets));
  line += ')';
  return line;
}

}  // namespace

Result<std::string> explain_plan(DagRunner& runner, const sql::SelectStmt& stmt) {
  // A LIMIT of 0 is shown as limit=1 on every line; the offset is shown unchanged.
  const uint32_t limit = std::max<uint32_t>(stmt.limit, 1);
  const std::string_view table = stmt.table;
  // A materialized view takes precedence over every other clause; its line reports only the view's
  // cached row count, the limit and the offset.
  if (const persist::Path* root = runner.root(); root != nullptr && materialized::is_materialized_view(*root, table)) {
    NYVALO_ASSIGN_OR_RETURN(const uint64_t rows, materialized::load_view_row_count(*root, table));
    return base::format_text("MaterializedViewScan(view={} cached_rows={} limit={} offset={})", table, rows, limit,
                             stmt.offset);
  }
  const bool sparse = has_sparse_clause(stmt);
  const bool vector = has_vector_clause(stmt);
  // Any aggregate item, GROUP BY or HAVING selects the aggregate path; only a statement with none
  // of GROUP BY, WHERE, JOIN or a sparse or vector clause becomes TrivialCountScan, which reports
  // the table's row count, e.g. SELECT COUNT(*) FROM t.
  if (has_aggregate_item(stmt) || !stmt.group_by.empty() || stmt.having) {
    if (!stmt.group_by.empty() || stmt.where_clause || stmt.join || sparse || vector) {
      return base::format_text("AggregateScan(table={} group_by={} limit={} offset={}{})", table,
                               sql::debug_text(stmt.group_by), limit, stmt.offset, join_part(stmt));
    }
    NYVALO_ASSIGN_OR_RETURN(const uint64_t rows, runner.table_row_count(table));
    return base::format_text("TrivialCountScan(table={} rows={})", table, rows);
  }
  if (!sparse && !vector) {
    // The mode is id_lookup only when the WHERE clause is one that direct_id_lookup recognises;
    // any other WHERE, or none, gives mode full.
    const bool id_lookup = stmt.where_clause && direct_id_lookup(*stmt.where_clause).has_value();
    return base::format_text("TableScan(table={} mode={} where={} order_by={} distinct={} limit={} offset={}{})", table,
                             id_lookup ? "id_lookup" : "full", stmt.where_clause.has_value(),
                             sql::debug_text(stmt.order_by), stmt.distinct, limit, stmt.offset, join_part(stmt));
  }
  // Reached only when the statement has a sparse or a vector clause.
  return retrieval_line(runner, stmt, sparse, vector, limit);
}

}  // namespace nyvalo::engine::sql_exec
