#include "engine/sql_exec/scan_sources.h"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/mapped_file.h"
#include "base/text_format.h"
#include "engine/dag_runner.h"
#include "engine/olap/row_group_filter.h"
#include "engine/olap/segment_scan.h"
#include "engine/persist/reads.h"
#include "engine/persist/table_settings.h"
#include "engine/persist/view_store.h"
#include "engine/persist/tombstones.h"
#include "engine/sql_exec/rows.h"

namespace nyvalo::engine::sql_exec {

namespace {

// One part per segment file of the held manifest, each read from its held map, scanned reading
// only the wanted columns where the file's layout allows; deleted ids are read once for all parts.
Result<olap::ScanPlan> segment_plan(DagRunner& runner, const persist::Path& root, std::string_view table) {
  olap::ScanPlan plan;
  NYVALO_ASSIGN_OR_RETURN(const auto manifest, runner.held_manifest(table));
  if (!manifest) return plan;
  const persist::Path dir = storage::TableManifestFile::segments_dir(root, table);
  auto files = std::make_shared<std::vector<storage::columnar::SegmentSource>>();
  for (const std::string& name : manifest->segments) {
    NYVALO_ASSIGN_OR_RETURN(storage::columnar::SegmentSource source, persist::held_segment(dir, name, runner.caches));
    files->push_back(std::move(source));
  }
  NYVALO_ASSIGN_OR_RETURN(const std::set<uint64_t>* tombstones, runner.deleted_ids(table));
  auto deleted = std::make_shared<const std::unordered_set<uint64_t>>(tombstones->begin(), tombstones->end());
  auto declared = std::make_shared<const std::vector<storage::ManifestColumnType>>(manifest->column_types);
  plan.parts = files->size();
  plan.scan_part = [files, deleted, declared](size_t part, std::span<const std::string> columns,
                                              const olap::ProjectedRowVisitor& visit) -> Status {
    return olap::scan_segment_projected((*files)[part], *declared, columns, deleted.get(), visit);
  };
  return plan;
}

std::optional<std::string_view> field_in(const storage::columnar::MetadataMap& metadata, const std::string& key) {
  const auto it = metadata.find(key);
  return it == metadata.end() ? std::nullopt : std::optional<std::string_view>(it->second);
}

std::optional<std::string_view> field_in(const index::StoredFields& metadata, const std::string& key) {
  return metadata.find(key);
}

// The live rows held in memory, as one part.
olap::ScanPlan memory_plan(DagRunner& runner, std::string_view table) {
  olap::ScanPlan plan;
  plan.parts = 1;
  plan.scan_part = [engine = &runner, name = std::string(table)](size_t, std::span<const std::string> columns,
                                                                 const olap::ProjectedRowVisitor& visit) -> Status {
    std::vector<std::optional<std::string_view>> values(columns.size());
    return engine->scan_table_id_metadata(name, [&](uint64_t id, const auto& metadata) -> Status {
      for (size_t i = 0; i < columns.size(); ++i) values[i] = field_in(metadata, columns[i]);
      return visit(id, values);
    });
  };
  return plan;
}

}  // namespace

namespace {

using ColumnParts = std::optional<std::vector<olap::ColumnScan>>;

// Keys of a table's cached segment columns: a file's layout under its path; the rows of row group
// g under the path, a NUL and g; the rows of the whole file read typed under the path, a NUL and
// "all"; read row by row (a layout without typed columns for the fields) under the path, a NUL and
// "*".
constexpr char kKeySeparator = '\0';

std::string unit_key(const std::string& path, std::string_view unit) {
  std::string key = path;
  key.push_back(kKeySeparator);
  key += unit;
  return key;
}

std::string_view key_path(std::string_view key) { return key.substr(0, key.find(kKeySeparator)); }

bool is_group_key(std::string_view key) {
  const size_t at = key.find(kKeySeparator);
  return at != std::string_view::npos && at + 1 < key.size() && key[at + 1] >= '0' && key[at + 1] <= '9';
}

// One cached unit of a statement's read: a file read whole (typed, or row by row) or one row
// group of it, the columns it still lacks and, once read, its fresh rows.
struct Unit {
  enum class Kind : uint8_t { kFile, kRows, kGroup };
  Kind kind = Kind::kFile;
  const storage::columnar::SegmentSource* source = nullptr;
  std::string key;
  base::FileIdentity identity;
  size_t group = 0;  // kGroup
  std::shared_ptr<const olap::SegmentLayout> layout;
  std::vector<std::string> missing;
  std::shared_ptr<index::SegmentColumns> fresh;
};

// One read on the pool: columns of a unit (a whole file's columns are read one per task, so the
// columns of one file are read at once; each task opens its own file handle).
struct Read {
  size_t unit = 0;
  std::vector<std::string> columns;
  std::shared_ptr<index::SegmentColumns> rows;
  Status status;
};

// The file's layout, read from its footer once and kept in the table's cache.
Result<std::shared_ptr<const olap::SegmentLayout>> file_layout(index::TableCorpus& held,
                                                              const storage::columnar::SegmentSource& source,
                                                              const base::FileIdentity& identity,
                                                              std::span<const storage::ManifestColumnType> declared) {
  auto& entry = held.segment_columns[source.path.string()];
  if (entry && entry->identity == identity && entry->layout) {
    return std::static_pointer_cast<const olap::SegmentLayout>(entry->layout);
  }
  NYVALO_ASSIGN_OR_RETURN(olap::SegmentLayout read, olap::read_segment_layout(source, declared));
  auto layout = std::make_shared<const olap::SegmentLayout>(std::move(read));
  entry = std::make_shared<index::SegmentColumns>();
  entry->identity = identity;
  entry->layout = layout;
  return layout;
}

// Reads the columns of one read (and the unit's ids) into read.rows.
Status run_read(const Unit& unit, Read& read, std::span<const storage::ManifestColumnType> declared) {
  auto rows = std::make_shared<index::SegmentColumns>();
  rows->identity = unit.identity;
  switch (unit.kind) {
    case Unit::Kind::kGroup: {
      const size_t group[] = {unit.group};
      NYVALO_TRY(olap::read_row_group_columns(*unit.source, declared, *unit.layout, group, read.columns, *rows));
      break;
    }
    case Unit::Kind::kFile: {
      std::vector<size_t> groups(unit.layout->groups.size());
      std::iota(groups.begin(), groups.end(), size_t{0});
      NYVALO_TRY(olap::read_row_group_columns(*unit.source, declared, *unit.layout, groups, read.columns, *rows));
      break;
    }
    case Unit::Kind::kRows: {
      std::vector<index::TextColumn*> columns;
      for (const std::string& field : read.columns) {
        columns.push_back(rows->columns.emplace(field, std::make_unique<index::TextColumn>()).first->second.get());
      }
      NYVALO_TRY(olap::scan_segment_projected(
          *unit.source, declared, read.columns, nullptr,
          [&](uint64_t id, std::span<const std::optional<std::string_view>> values) -> Status {
            rows->ids.push_back(id);
            for (size_t i = 0; i < columns.size(); ++i) {
              columns[i]->rows.push_back(values[i] ? columns[i]->intern(*values[i]) : 0);
            }
            return {};
          }));
      break;
    }
  }
  rows->has_ids = true;
  rows->ascending = std::adjacent_find(rows->ids.begin(), rows->ids.end(),
                                       [](uint64_t a, uint64_t b) { return a >= b; }) == rows->ids.end();
  rows->all_live.assign(rows->ids.size(), 1);
  read.rows = std::move(rows);
  return {};
}

// Puts the rows of a read into its unit's fresh rows (the first read's, or its columns added to
// them when they hold the same ids).
Status gather_read(Unit& unit, Read& read) {
  if (!unit.fresh) {
    unit.fresh = std::move(read.rows);
    return {};
  }
  if (read.rows->ids != unit.fresh->ids) return Err("segment rows changed while read");
  for (auto& [field, column] : read.rows->columns) unit.fresh->columns.emplace(field, std::move(column));
  return {};
}

// The unit's cache entry with the rows just read merged in (its earlier columns kept).
Result<std::shared_ptr<index::SegmentColumns>> merge_unit(index::TableCorpus& held, Unit& unit) {
  auto& entry = held.segment_columns[unit.key];
  if (entry && entry->identity != unit.identity) entry.reset();
  if (!unit.fresh) return entry;
  if (entry && entry->has_ids && unit.fresh->ids != entry->ids) return Err("segment rows changed while read");
  if (entry) {
    for (auto& [field, column] : entry->columns) unit.fresh->columns.emplace(field, std::move(column));
  }
  entry = std::move(unit.fresh);
  return entry;
}

// The columns of `fields` a cached unit lacks (all of them when nothing valid is cached).
std::vector<std::string> missing_columns(const index::TableCorpus& held, const Unit& unit,
                                         std::span<const std::string> fields) {
  const auto cached = held.segment_columns.find(unit.key);
  const bool valid = cached != held.segment_columns.end() && cached->second &&
                     cached->second->identity == unit.identity && cached->second->has_ids;
  std::vector<std::string> missing;
  for (const std::string& field : fields) {
    const bool have = valid && cached->second->columns.contains(field);
    if (!have && std::find(missing.begin(), missing.end(), field) == missing.end()) missing.push_back(field);
  }
  if (!valid && missing.empty()) missing.emplace_back();  // the ids alone: read with no column
  return missing;
}

olap::ColumnScan part_of(std::span<const uint64_t> ids, const base::StringMap<std::unique_ptr<index::TextColumn>>& columns,
                         std::span<const std::string> fields) {
  olap::ColumnScan part;
  part.ids = ids;
  for (const std::string& field : fields) part.columns.push_back(columns.find(field)->second.get());
  return part;
}

// The part of a unit's rows with the deleted ids cleared from its live flags.
olap::ColumnScan live_part(const std::shared_ptr<index::SegmentColumns>& entry, std::span<const std::string> fields,
                           const std::set<uint64_t>& tombstones,
                           std::optional<std::unordered_set<uint64_t>>& deleted) {
  olap::ColumnScan part = part_of(entry->ids, entry->columns, fields);
  part.live = entry->all_live;
  const auto clear = [&](size_t slot) {
    if (part.own_live.empty()) part.own_live = entry->all_live;
    part.own_live[slot] = 0;
  };
  const std::vector<uint64_t>& ids = entry->ids;
  if (ids.empty() || tombstones.empty()) {
    // nothing deleted here
  } else if (entry->ascending) {
    for (auto it = tombstones.lower_bound(ids.front()); it != tombstones.end() && *it <= ids.back(); ++it) {
      const auto at = std::lower_bound(ids.begin(), ids.end(), *it);
      if (at != ids.end() && *at == *it) clear(static_cast<size_t>(at - ids.begin()));
    }
  } else {
    if (!deleted) deleted.emplace(tombstones.begin(), tombstones.end());
    for (size_t slot = 0; slot < ids.size(); ++slot) {
      if (deleted->contains(ids[slot])) clear(slot);
    }
  }
  if (!part.own_live.empty()) part.live = part.own_live;
  part.keep = entry;
  part.ascending = entry->ascending;
  return part;
}

Result<ColumnParts> segment_column_parts(DagRunner& runner, std::string_view table, std::span<const std::string> fields,
                                         const metadata_filter::CompiledPredicate* where) {
  const persist::Path& root = *runner.root();
  std::vector<olap::ColumnScan> parts;
  NYVALO_ASSIGN_OR_RETURN(const auto manifest, runner.held_manifest(table));
  if (!manifest) {
    // No table is registered by reading one that is not there (the joined table of a JOIN).
    if (index::TableCorpus* held = runner.corpus().table(table)) held->segment_columns.clear();
    return ColumnParts(std::move(parts));
  }
  index::TableCorpus& held = runner.corpus().ensure_table(table);
  const std::span<const storage::ManifestColumnType> declared = manifest->column_types;
  const persist::Path dir = storage::TableManifestFile::segments_dir(root, table);
  std::vector<storage::columnar::SegmentSource> sources;
  sources.reserve(manifest->segments.size());
  for (const std::string& name : manifest->segments) {
    NYVALO_ASSIGN_OR_RETURN(storage::columnar::SegmentSource source, persist::held_segment(dir, name, runner.caches));
    sources.push_back(std::move(source));
  }
  // A file is read whole (one part, one dictionary per column) unless the WHERE rules out some of
  // its row groups and the whole file is not cached yet: then only the other row groups are read,
  // each as a part of its own.
  std::vector<Unit> units;
  StringSet present;
  StringSet whole;  // files read whole by this statement: their row-group units go
  for (const storage::columnar::SegmentSource& source : sources) {
    const persist::Path& path = source.path;
    const base::FileIdentity& identity = source.map->identity();
    present.insert(path.string());
    NYVALO_ASSIGN_OR_RETURN(std::shared_ptr<const olap::SegmentLayout> layout,
                            file_layout(held, source, identity, declared));
    Unit file{Unit::Kind::kFile, &source, unit_key(path.string(), "all"), identity, 0, layout, {}, {}};
    if (!layout->reads_typed(fields)) {
      file.kind = Unit::Kind::kRows;
      file.key = unit_key(path.string(), "*");
      units.push_back(std::move(file));
      continue;
    }
    std::vector<size_t> kept;
    size_t nonempty = 0;
    for (size_t group = 0; group < layout->groups.size(); ++group) {
      if (layout->groups[group].rows == 0) continue;
      ++nonempty;
      if (where == nullptr || olap::row_group_may_pass(*where, fields, *layout, group)) kept.push_back(group);
    }
    if (kept.size() == nonempty || missing_columns(held, file, fields).empty()) {
      whole.insert(path.string());
      units.push_back(std::move(file));
      continue;
    }
    for (const size_t group : kept) {
      units.push_back({Unit::Kind::kGroup, &source, unit_key(path.string(), std::to_string(group)), identity, group,
                       layout, {}, {}});
    }
  }
  std::vector<Read> reads;
  for (size_t u = 0; u < units.size(); ++u) {
    units[u].missing = missing_columns(held, units[u], fields);
    if (units[u].missing.empty()) continue;
    if (units[u].kind == Unit::Kind::kFile) {
      for (const std::string& column : units[u].missing) reads.push_back({u, {column}, {}, {}});
    } else {
      reads.push_back({u, units[u].missing, {}, {}});
    }
    if (units[u].missing.front().empty()) reads.back().columns.clear();
  }
  const auto run = [&](size_t r) { reads[r].status = run_read(units[reads[r].unit], reads[r], declared); };
  if (reads.size() == 1) {
    run(0);
  } else if (reads.size() > 1) {
    tbb::task_arena arena;
    arena.execute([&] { tbb::parallel_for(size_t{0}, reads.size(), run); });
  }
  for (Read& read : reads) {
    NYVALO_TRY(read.status);
    NYVALO_TRY(gather_read(units[read.unit], read));
  }
  NYVALO_ASSIGN_OR_RETURN(const std::set<uint64_t>* tombstones, runner.deleted_ids(table));
  std::optional<std::unordered_set<uint64_t>> deleted;
  parts.reserve(units.size());
  for (Unit& unit : units) {
    NYVALO_ASSIGN_OR_RETURN(std::shared_ptr<index::SegmentColumns> entry, merge_unit(held, unit));
    parts.push_back(live_part(entry, fields, *tombstones, deleted));
  }
  std::erase_if(held.segment_columns, [&](const auto& cached) {
    const std::string_view path = key_path(cached.first);
    return !present.contains(path) || (is_group_key(cached.first) && whole.contains(path));
  });
  return ColumnParts(std::move(parts));
}

}  // namespace

Result<ColumnParts> column_scan_for(DagRunner& runner, std::string_view table, std::span<const std::string> fields,
                                    const metadata_filter::CompiledPredicate* where) {
  NYVALO_TRY(persist::check_table_name(table));
  NYVALO_ASSIGN_OR_RETURN(const bool segments, runner.reads_segments(table));
  index::TableCorpus* held = runner.corpus().table(table);
  if (segments) return segment_column_parts(runner, table, fields, where);
  if (held == nullptr) return ColumnParts(std::vector<olap::ColumnScan>());
  held->segment_columns.clear();  // the rows are read from memory now
  const index::TableColumns& columns = held->metadata_columns(fields);
  olap::ColumnScan scan = part_of(columns.ids, columns.columns, fields);
  scan.live = columns.live;
  scan.ascending = true;  // metadata_columns orders the live slots by id
  if (runner.root() != nullptr) {
    NYVALO_ASSIGN_OR_RETURN(const std::set<uint64_t>* deleted, runner.deleted_ids(table));
    for (const uint64_t id : *deleted) {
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

bool table_exists(const DagRunner& runner, std::string_view table) {
  return stored_table_exists(runner, table) || view_exists(runner, table);
}

bool stored_table_exists(const DagRunner& runner, std::string_view table) {
  if (runner.corpus().table(table) != nullptr) return true;
  const persist::Path* root = runner.root();
  if (root == nullptr || !persist::check_table_name(table)) return false;
  if (base::path_exists(storage::TableManifestFile::path_for_table(*root, table)).value_or(false)) return true;
  return persist::manifest_lost(*root, table);
}

bool view_exists(const DagRunner& runner, std::string_view name) {
  const persist::Path* root = runner.root();
  return root != nullptr && persist::check_table_name(name) && materialized::is_materialized_view(*root, name);
}

Status check_table_exists(const DagRunner& runner, std::string_view table) {
  if (stored_table_exists(runner, table)) return {};
  return Err(ErrorKind::kNotFound, base::format_text("unknown table {}", table));
}

Status check_table_name_free(const DagRunner& runner, std::string_view table) {
  if (!view_exists(runner, table)) return {};
  return Err(base::format_text("materialized view {} already exists", table));
}

Result<olap::ScanPlan> scan_plan_for(DagRunner& runner, std::string_view table) {
  NYVALO_TRY(persist::check_table_name(table));
  NYVALO_ASSIGN_OR_RETURN(const bool segments, runner.reads_segments(table));
  if (segments) return segment_plan(runner, *runner.root(), table);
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
  source.column_scan = [engine](std::string_view table, std::span<const std::string> fields,
                                const metadata_filter::CompiledPredicate* where) {
    return column_scan_for(*engine, table, fields, where);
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
  return source;
}

}  // namespace nyvalo::engine::sql_exec
