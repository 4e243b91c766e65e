// The engine's side of the aggregate path and the WHERE filter: the callbacks of an OlapSource
// over a DagRunner.
#include <string>
#include <vector>

#include "engine/dag.h"
#include "engine/sql_exec.h"
#include "engine/sql_exec_rows.h"

namespace nyvalo::engine::sql_exec {

// Each callback captures a raw pointer to the runner, so the runner must outlive the returned
// source.
olap::OlapSource olap_source_for(DagRunner& runner) {
  DagRunner* engine = &runner;
  olap::OlapSource source;
  source.column_types = [engine](std::string_view table) {
    // A table whose column types cannot be read yields an empty type map instead of an error.
    return column_type_map(*engine, table).value_or(scalar::ColumnTypeMap{});
  };
  source.table_row_count = [engine](std::string_view table) { return engine->table_row_count(table); };
  source.ensure_table = [engine](std::string_view table) { engine->corpus().ensure_table(table); };
  source.plan_scan = [engine](std::string_view table) -> Result<olap::ScanPlan> {
    olap::ScanPlan plan;
    // Scans run as one part: the part index passed to scan_part is ignored and the whole table is
    // visited.
    plan.parts = 1;
    plan.scan_part = [engine, name = std::string(table)](size_t, std::span<const std::string> columns,
                                                         const olap::ProjectedRowVisitor& visit) -> Status {
      // One values vector is reused for every row; a column missing from a row's metadata is
      // nullopt, and the views point into that row's metadata.
      std::vector<std::optional<std::string_view>> values(columns.size());
      return engine->scan_table_id_metadata(name, [&](uint64_t id, const auto& metadata) -> Status {
        for (size_t i = 0; i < columns.size(); ++i) {
          const auto it = metadata.find(columns[i]);
          values[i] = it == metadata.end() ? std::nullopt : std::optional<std::string_view>(it->second);
        }
        return visit(id, values);
      });
    };
    return plan;
  };
  source.fetch_documents = [engine](std::string_view table, std::span<const uint64_t> ids,
                                    const olap::DocumentVisitor& visit) -> Status {
    NYVALO_ASSIGN_OR_RETURN(const std::vector<index::DocEntry> docs, engine->fetch_documents(table, ids));
    olap::MetadataMap metadata;
    for (const auto& [id, doc] : docs) {
      // One map is cleared and refilled for each fetched document, so a visitor must copy anything
      // it keeps.
      metadata.clear();
      for (const auto& [key, value] : doc.metadata) metadata.emplace(key, value);
      visit(id, metadata);
    }
    return {};
  };
  source.search_ids = [engine](const sql::SelectStmt& stmt) -> Result<std::vector<uint64_t>> {
    NYVALO_ASSIGN_OR_RETURN(SqlSearchResult result, run_search(*engine, stmt));
    // Only the search's ids are returned; its scores are dropped.
    return std::move(result.candidates.ids);
  };
  return source;
}

}  // namespace nyvalo::engine::sql_exec
