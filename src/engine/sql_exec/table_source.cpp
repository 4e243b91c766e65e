// The engine's side of the aggregate path and the WHERE filter: the callbacks of an OlapSource
// over a DagRunner.
#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/mapped_file.h"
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

namespace {

using ColumnParts = std::optional<std::vector<olap::ColumnScan>>;

// The rows of one segment file as columns of `fields`, read (only the missing columns) into the
// table's cache entry of the file.
Result<std::shared_ptr<index::SegmentColumns>> segment_columns(index::TableCorpus& held, const persist::Path& path,
                                                               const base::FileIdentity& identity,
                                                               std::span<const storage::ManifestColumnType> declared,
                                                               std::span<const std::string> fields) {
  auto& entry = held.segment_columns[path.string()];
  if (!entry || entry->identity != identity) {
    entry = std::make_shared<index::SegmentColumns>();
    entry->identity = identity;
  }
  std::vector<std::string> missing;
  for (const std::string& field : fields) {
    if (!entry->columns.contains(field) && std::find(missing.begin(), missing.end(), field) == missing.end()) {
      missing.push_back(field);
    }
  }
  if (entry->has_ids && missing.empty()) return entry;
  auto fresh = std::make_shared<index::SegmentColumns>();
  fresh->identity = identity;
  std::vector<index::TextColumn*> columns;
  for (const std::string& field : missing) {
    columns.push_back(fresh->columns.emplace(field, std::make_unique<index::TextColumn>()).first->second.get());
  }
  NYVALO_TRY(olap::scan_segment_projected(
      path, declared, missing, nullptr,
      [&](uint64_t id, std::span<const std::optional<std::string_view>> values) -> Status {
        fresh->ids.push_back(id);
        for (size_t i = 0; i < columns.size(); ++i) columns[i]->rows.push_back(values[i] ? columns[i]->intern(*values[i]) : 0);
        return {};
      }));
  if (entry->has_ids && fresh->ids != entry->ids) return Err("segment rows changed while read");
  fresh->has_ids = true;
  fresh->ascending = std::adjacent_find(fresh->ids.begin(), fresh->ids.end(),
                                        [](uint64_t a, uint64_t b) { return a >= b; }) == fresh->ids.end();
  fresh->all_live.assign(fresh->ids.size(), 1);
  for (auto& [field, column] : entry->columns) fresh->columns.emplace(field, std::move(column));
  entry = std::move(fresh);
  return entry;
}

olap::ColumnScan part_of(std::span<const uint64_t> ids, const base::StringMap<std::unique_ptr<index::TextColumn>>& columns,
                         std::span<const std::string> fields) {
  olap::ColumnScan part;
  part.ids = ids;
  for (const std::string& field : fields) part.columns.push_back(columns.find(field)->second.get());
  return part;
}

Result<ColumnParts> segment_column_parts(DagRunner& runner, std::string_view table,
                                         std::span<const std::string> fields) {
  const persist::Path& root = *runner.root();
  index::TableCorpus& held = runner.corpus().ensure_table(table);
  std::vector<olap::ColumnScan> parts;
  NYVALO_ASSIGN_OR_RETURN(const auto manifest, persist::load_manifest_if_present(root, table));
  if (!manifest) {
    held.segment_columns.clear();
    return ColumnParts(std::move(parts));
  }
  const std::set<uint64_t> tombstones = persist::load_tombstones(root, table);
  const std::unordered_set<uint64_t> deleted(tombstones.begin(), tombstones.end());
  const persist::Path dir = storage::TableManifestFile::segments_dir(root, table);
  StringSet present;
  for (const std::string& name : manifest->segments) {
    NYVALO_ASSIGN_OR_RETURN(persist::Path path, storage::segment_file_path(dir, name));
    if (!persist::is_present(path)) continue;
    const std::optional<base::FileIdentity> identity = base::file_identity(path);
    if (!identity) return ColumnParts();
    NYVALO_ASSIGN_OR_RETURN(std::shared_ptr<index::SegmentColumns> entry,
                            segment_columns(held, path, *identity, manifest->column_types, fields));
    present.insert(path.string());
    olap::ColumnScan part = part_of(entry->ids, entry->columns, fields);
    part.live = entry->all_live;
    const auto clear = [&](size_t slot) {
      if (part.own_live.empty()) part.own_live = entry->all_live;
      part.own_live[slot] = 0;
    };
    if (entry->ascending) {
      for (const uint64_t id : tombstones) {
        const auto at = std::lower_bound(entry->ids.begin(), entry->ids.end(), id);
        if (at != entry->ids.end() && *at == id) clear(static_cast<size_t>(at - entry->ids.begin()));
      }
    } else if (!deleted.empty()) {
      for (size_t slot = 0; slot < entry->ids.size(); ++slot) {
        if (deleted.contains(entry->ids[slot])) clear(slot);
      }
    }
    if (!part.own_live.empty()) part.live = part.own_live;
    part.keep = std::move(entry);
    parts.push_back(std::move(part));
  }
  std::erase_if(held.segment_columns, [&](const auto& cached) { return !present.contains(cached.first); });
  return ColumnParts(std::move(parts));
}

}  // namespace

Result<ColumnParts> column_scan_for(DagRunner& runner, std::string_view table, std::span<const std::string> fields) {
  NYVALO_TRY(persist::check_table_name(table));
  NYVALO_ASSIGN_OR_RETURN(const bool segments_only, persist::table_kept_in_segments(runner.root(), table));
  index::TableCorpus* held = runner.corpus().table(table);
  if (runner.root() != nullptr && (segments_only || held == nullptr || held->doc_count() == 0)) {
    return segment_column_parts(runner, table, fields);
  }
  if (held == nullptr) return ColumnParts(std::vector<olap::ColumnScan>());
  held->segment_columns.clear();  // the rows are read from memory now
  const index::TableColumns& columns = held->metadata_columns(fields);
  olap::ColumnScan scan = part_of(columns.ids, columns.columns, fields);
  scan.live = columns.live;
  if (runner.root() != nullptr) {
    for (const uint64_t id : persist::load_tombstones(*runner.root(), table)) {
      const auto doc = held->docs.find(id);
      if (doc == held->docs.end() || doc->second.column_slot >= columns.live.size()) continue;
      if (scan.own_live.empty()) scan.own_live = columns.live;
      scan.own_live[doc->second.column_slot] = 0;
    }
    if (!scan.own_live.empty()) scan.live = scan.own_live;
  }
  std::vector<olap::ColumnScan> parts;
  parts.push_back(std::move(scan));
  return ColumnParts(std::move(parts));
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
