// The engine's side of the aggregate path and the WHERE filter: the callbacks of an OlapSource
// over a DagRunner.
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/dag_runner.h"
#include "engine/olap/segment_scan.h"
#include "engine/persist/reads.h"
#include "engine/persist/tombstones.h"
#include "engine/sql_exec/select.h"
#include "engine/sql_exec/rows.h"

namespace nyvalo::engine::sql_exec {

namespace {

// One part per present segment file of the table, scanned reading only the wanted columns where
// the file's layout allows; deleted ids are read once for all parts.
Result<olap::ScanPlan> segment_plan(const persist::Path& root, std::string_view table) {
  olap::ScanPlan plan;
  NYVALO_ASSIGN_OR_RETURN(const auto manifest, persist::load_manifest_if_present(root, table));
  if (!manifest) return plan;
  const persist::Path dir = storage::TableManifestFile::segments_dir(root, table);
  auto files = std::make_shared<std::vector<persist::Path>>();
  for (const std::string& name : manifest->segments) {
    NYVALO_ASSIGN_OR_RETURN(persist::Path path, storage::segment_file_path(dir, name));
    if (persist::is_present(path)) files->push_back(std::move(path));
  }
  const std::set<uint64_t> tombstones = persist::load_tombstones(root, table);
  auto deleted = std::make_shared<const std::unordered_set<uint64_t>>(tombstones.begin(), tombstones.end());
  auto declared = std::make_shared<const std::vector<storage::ManifestColumnType>>(manifest->column_types);
  plan.parts = files->size();
  plan.scan_part = [files, deleted, declared](size_t part, std::span<const std::string> columns,
                                              const olap::ProjectedRowVisitor& visit) -> Status {
    return olap::scan_segment_projected((*files)[part], *declared, columns, deleted.get(), visit);
  };
  return plan;
}

// The live rows held in memory, as one part.
olap::ScanPlan memory_plan(DagRunner& runner, std::string_view table) {
  olap::ScanPlan plan;
  plan.parts = 1;
  plan.scan_part = [engine = &runner, name = std::string(table)](size_t, std::span<const std::string> columns,
                                                                 const olap::ProjectedRowVisitor& visit) -> Status {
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
}

}  // namespace

Result<std::optional<olap::ColumnScan>> column_scan_for(DagRunner& runner, std::string_view table,
                                                        std::span<const std::string> fields) {
  NYVALO_TRY(persist::check_table_name(table));
  NYVALO_ASSIGN_OR_RETURN(const bool segments_only, persist::table_kept_in_segments(runner.root(), table));
  index::TableCorpus* held = runner.corpus().table(table);
  if (held == nullptr || (runner.root() != nullptr && (segments_only || held->doc_count() == 0))) {
    return std::optional<olap::ColumnScan>();
  }
  const index::TableColumns& columns = held->metadata_columns(fields);
  olap::ColumnScan scan;
  scan.ids = columns.ids;
  scan.live = columns.live;
  for (const std::string& field : fields) scan.columns.push_back(columns.columns.find(field)->second.get());
  if (runner.root() != nullptr) {
    for (const uint64_t id : persist::load_tombstones(*runner.root(), table)) {
      const auto doc = held->docs.find(id);
      if (doc != held->docs.end() && doc->second.column_slot < scan.live.size()) scan.live[doc->second.column_slot] = 0;
    }
  }
  return std::optional<olap::ColumnScan>(std::move(scan));
}

Result<olap::ScanPlan> scan_plan_for(DagRunner& runner, std::string_view table) {
  NYVALO_TRY(persist::check_table_name(table));
  NYVALO_ASSIGN_OR_RETURN(const bool segments_only, persist::table_kept_in_segments(runner.root(), table));
  const index::TableCorpus* held = runner.corpus().table(table);
  if (runner.root() != nullptr && (segments_only || held == nullptr || held->doc_count() == 0)) {
    return segment_plan(*runner.root(), table);
  }
  return memory_plan(runner, table);
}

olap::OlapSource olap_source_for(DagRunner& runner) {
  DagRunner* engine = &runner;
  olap::OlapSource source;
  source.column_types = [engine](std::string_view table) {
    return column_type_map(*engine, table).value_or(scalar::ColumnTypeMap{});
  };
  source.table_row_count = [engine](std::string_view table) { return engine->table_row_count(table); };
  source.ensure_table = [engine](std::string_view table) { engine->corpus().ensure_table(table); };
  source.plan_scan = [engine](std::string_view table) { return scan_plan_for(*engine, table); };
  source.column_scan = [engine](std::string_view table, std::span<const std::string> fields) {
    return column_scan_for(*engine, table, fields);
  };
  source.fetch_documents = [engine](std::string_view table, std::span<const uint64_t> ids,
                                    const olap::DocumentVisitor& visit) -> Status {
    NYVALO_ASSIGN_OR_RETURN(const std::vector<index::DocEntry> docs, engine->fetch_documents(table, ids));
    olap::MetadataMap metadata;
    for (const auto& [id, doc] : docs) {
      metadata.clear();
      for (const auto& [key, value] : doc.metadata) metadata.emplace(key, value);
      visit(id, metadata);
    }
    return {};
  };
  source.search_ids = [engine](const sql::SelectStmt& stmt) -> Result<std::vector<uint64_t>> {
    NYVALO_ASSIGN_OR_RETURN(SqlSearchResult result, run_search(*engine, stmt));
    return std::move(result.candidates.ids);
  };
  return source;
}

}  // namespace nyvalo::engine::sql_exec
