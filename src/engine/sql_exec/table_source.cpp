// The engine's side of the aggregate path and the WHERE filter: the callbacks of an OlapSource
// over a DagRunner.
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/mapped_file.h"
#include "engine/dag_runner.h"
#include "engine/olap/row_group_filter.h"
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
  // No manifest means the plan keeps its default part count, so a scan of it visits no rows.
  if (!manifest) return plan;
  const persist::Path dir = storage::TableManifestFile::segments_dir(root, table);
  // The file list, deleted set and declared types are held by shared pointers so the scan_part
  // closure, which outlives this call, shares one copy across all parts; files listed in the
  // manifest but absent on disk are left out.
  auto files = std::make_shared<std::vector<persist::Path>>();
  for (const std::string& name : manifest->segments) {
    NYVALO_ASSIGN_OR_RETURN(persist::Path path, storage::segment_file_path(dir, name));
    if (persist::is_present(path)) files->push_back(std::move(path));
  }
  const std::set<uint64_t> tombstones = persist::load_tombstones(root, table);
  // The tombstones are hashed once here, so each part's scan checks a row id against one set
  // rather than loading deletions per part.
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
  // The table name is copied into the closure because the string_view argument need not outlive
  // the plan; the part index is ignored since there is only one part.
  plan.scan_part = [engine = &runner, name = std::string(table)](size_t, std::span<const std::string> columns,
                                                                 const olap::ProjectedRowVisitor& visit) -> Status {
    // Reused for every row: slot i holds the row's value for columns[i], or nullopt when the row's
    // metadata lacks that key.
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

// Keys of a table's cached segment columns: a file's layout under its path; the rows of row group
// g under the path, a NUL and g; the rows of a file read whole under the path, a NUL and "*".
constexpr char kKeySeparator = '\0';

// For path "/d/s1" and group 3 the key is "/d/s1", a NUL, then "3"; a whole-file unit ends in "*"
// instead, so the two never share a cache entry.
std::string unit_key(const std::string& path, std::optional<size_t> group) {
  std::string key = path;
  key.push_back(kKeySeparator);
  key += group ? std::to_string(*group) : std::string("*");
  return key;
}

// Everything before the first NUL; a layout key is the bare path with no NUL, so find gives npos
// and the whole key comes back, and every key of one file maps to the same path for the final
// sweep of segment_column_parts.
std::string_view key_path(std::string_view key) { return key.substr(0, key.find(kKeySeparator)); }

// One cached unit of a statement's read: a row group of a file (or the whole file), the columns
// it still lacks and, once read, its fresh rows.
struct Unit {
  const persist::Path* path = nullptr;
  std::string key;
  base::FileIdentity identity;
  std::optional<size_t> group;  // none: the file read whole
  std::shared_ptr<const olap::SegmentLayout> layout;
  std::vector<std::string> missing;
  std::shared_ptr<index::SegmentColumns> fresh;
  Status read;
};

// The file's layout, read from its footer once and kept in the table's cache.
Result<std::shared_ptr<const olap::SegmentLayout>> file_layout(index::TableCorpus& held, const persist::Path& path,
                                                              const base::FileIdentity& identity,
                                                              std::span<const storage::ManifestColumnType> declared) {
  // The layout sits under the bare path key; when the file's identity changed or no layout is
  // cached, the entry is replaced by a fresh one holding only the identity and layout.
  auto& entry = held.segment_columns[path.string()];
  if (entry && entry->identity == identity && entry->layout) {
    return std::static_pointer_cast<const olap::SegmentLayout>(entry->layout);
  }
  NYVALO_ASSIGN_OR_RETURN(olap::SegmentLayout read, olap::read_segment_layout(path, declared));
  auto layout = std::make_shared<const olap::SegmentLayout>(std::move(read));
  entry = std::make_shared<index::SegmentColumns>();
  entry->identity = identity;
  entry->layout = layout;
  return layout;
}

// Reads the unit's missing columns (and its ids) into unit.fresh.
Status read_unit(Unit& unit, std::span<const storage::ManifestColumnType> declared) {
  auto fresh = std::make_shared<index::SegmentColumns>();
  fresh->identity = unit.identity;
  // A row group reads only its own rows' columns; a file whose layout cannot be read typed is
  // scanned row by row below.
  if (unit.group) {
    NYVALO_TRY(olap::read_row_group_columns(*unit.path, declared, *unit.layout, *unit.group, unit.missing, *fresh));
  } else {
    std::vector<index::TextColumn*> columns;
    for (const std::string& field : unit.missing) {
      columns.push_back(fresh->columns.emplace(field, std::make_unique<index::TextColumn>()).first->second.get());
    }
    // The whole file is scanned with no deleted set, so tombstoned rows are cached as well;
    // live_part clears them per statement, which keeps the cached rows valid when tombstones
    // change.
    NYVALO_TRY(olap::scan_segment_projected(
        *unit.path, declared, unit.missing, nullptr,
        [&](uint64_t id, std::span<const std::optional<std::string_view>> values) -> Status {
          fresh->ids.push_back(id);
          for (size_t i = 0; i < columns.size(); ++i) {
            // Code 0 marks a row without the field; a present value is interned to its code.
            columns[i]->rows.push_back(values[i] ? columns[i]->intern(*values[i]) : 0);
          }
          return {};
        }));
  }
  fresh->has_ids = true;
  // ascending holds only when ids strictly increase: adjacent_find stops at the first pair with a
  // >= b. live_part then binary-searches tombstones in these ids.
  fresh->ascending = std::adjacent_find(fresh->ids.begin(), fresh->ids.end(),
                                        [](uint64_t a, uint64_t b) { return a >= b; }) == fresh->ids.end();
  fresh->all_live.assign(fresh->ids.size(), 1);
  unit.fresh = std::move(fresh);
  return {};
}

// The unit's cache entry with the rows just read merged in (its earlier columns kept).
Result<std::shared_ptr<index::SegmentColumns>> merge_unit(index::TableCorpus& held, Unit& unit) {
  auto& entry = held.segment_columns[unit.key];
  // An entry from an older file identity is dropped before anything is merged into it.
  if (entry && entry->identity != unit.identity) entry.reset();
  // No fresh read means the cached entry already had ids and every wanted column, by the read test
  // in segment_column_parts.
  if (!unit.fresh) return entry;
  // Cached columns are indexed by slot, so the new read must list the same ids in the same order;
  // otherwise the merge is refused.
  if (entry && entry->has_ids && unit.fresh->ids != entry->ids) return Err("segment rows changed while read");
  if (entry) {
    // emplace keeps the just-read column when a field is in both; cached columns of other fields
    // move into the new entry.
    for (auto& [field, column] : entry->columns) unit.fresh->columns.emplace(field, std::move(column));
  }
  entry = std::move(unit.fresh);
  return entry;
}

olap::ColumnScan part_of(std::span<const uint64_t> ids, const base::StringMap<std::unique_ptr<index::TextColumn>>& columns,
                         std::span<const std::string> fields) {
  olap::ColumnScan part;
  part.ids = ids;
  // find is dereferenced unchecked, so every field must already be in columns.
  for (const std::string& field : fields) part.columns.push_back(columns.find(field)->second.get());
  return part;
}

// The part of a unit's rows with the deleted ids cleared from its live flags.
olap::ColumnScan live_part(const std::shared_ptr<index::SegmentColumns>& entry, std::span<const std::string> fields,
                           const std::set<uint64_t>& tombstones,
                           std::optional<std::unordered_set<uint64_t>>& deleted) {
  olap::ColumnScan part = part_of(entry->ids, entry->columns, fields);
  // The part starts on the shared all_live flags and copies them into own_live only at the first
  // deleted row, so a unit without deletions copies nothing.
  part.live = entry->all_live;
  const auto clear = [&](size_t slot) {
    if (part.own_live.empty()) part.own_live = entry->all_live;
    part.own_live[slot] = 0;
  };
  const std::vector<uint64_t>& ids = entry->ids;
  if (ids.empty() || tombstones.empty()) {
    // nothing deleted here
  } else if (entry->ascending) {
    // Only tombstones between the first and last id are looked up. For ids {5, 9, 12} and
    // tombstones {1, 9, 20}: the walk starts at 9, finds it at slot 1, then stops at 20 > 12.
    for (auto it = tombstones.lower_bound(ids.front()); it != tombstones.end() && *it <= ids.back(); ++it) {
      const auto at = std::lower_bound(ids.begin(), ids.end(), *it);
      if (at != ids.end() && *at == *it) clear(static_cast<size_t>(at - ids.begin()));
    }
  } else {
    // For unordered ids the tombstones are hashed once into the caller's optional, and later parts
    // of the same statement reuse that set.
    if (!deleted) deleted.emplace(tombstones.begin(), tombstones.end());
    for (size_t slot = 0; slot < ids.size(); ++slot) {
      if (deleted->contains(ids[slot])) clear(slot);
    }
  }
  if (!part.own_live.empty()) part.live = part.own_live;
  // keep holds the cache entry so the ids and columns the part points into stay alive even if the
  // cache replaces the entry.
  part.keep = entry;
  return part;
}

Result<ColumnParts> segment_column_parts(DagRunner& runner, std::string_view table, std::span<const std::string> fields,
                                         const metadata_filter::CompiledPredicate* where) {
  const persist::Path& root = *runner.root();
  index::TableCorpus& held = runner.corpus().ensure_table(table);
  std::vector<olap::ColumnScan> parts;
  NYVALO_ASSIGN_OR_RETURN(const auto manifest, persist::load_manifest_if_present(root, table));
  // No manifest: the cache is emptied and an empty part list answers, meaning no rows.
  if (!manifest) {
    held.segment_columns.clear();
    return ColumnParts(std::move(parts));
  }
  const std::span<const storage::ManifestColumnType> declared = manifest->column_types;
  const persist::Path dir = storage::TableManifestFile::segments_dir(root, table);
  std::vector<persist::Path> paths;
  std::vector<Unit> units;
  paths.reserve(manifest->segments.size());
  for (const std::string& name : manifest->segments) {
    NYVALO_ASSIGN_OR_RETURN(persist::Path path, storage::segment_file_path(dir, name));
    if (persist::is_present(path)) paths.push_back(std::move(path));
  }
  StringSet present;
  for (const persist::Path& path : paths) {
    const std::optional<base::FileIdentity> identity = base::file_identity(path);
    // A file whose identity cannot be read makes the answer none, so the caller cannot use columns
    // for this statement.
    if (!identity) return ColumnParts();
    present.insert(path.string());
    NYVALO_ASSIGN_OR_RETURN(std::shared_ptr<const olap::SegmentLayout> layout,
                            file_layout(held, path, *identity, declared));
    // When the layout cannot read the fields typed per row group, the file is one unit read whole;
    // otherwise each non-empty row group is a unit, and with a WHERE, groups that
    // row_group_may_pass rules out are skipped.
    if (!layout->reads_typed(fields)) {
      units.push_back({&path, unit_key(path.string(), std::nullopt), *identity, std::nullopt, layout, {}, {}, {}});
      continue;
    }
    for (size_t group = 0; group < layout->groups.size(); ++group) {
      if (layout->groups[group].rows == 0) continue;
      if (where != nullptr && !olap::row_group_may_pass(*where, fields, *layout, group)) continue;
      units.push_back({&path, unit_key(path.string(), group), *identity, group, layout, {}, {}, {}});
    }
  }
  // The columns each unit lacks, read on the pool (each read opens its own file handle).
  std::vector<size_t> reads;
  for (size_t u = 0; u < units.size(); ++u) {
    Unit& unit = units[u];
    const auto cached = held.segment_columns.find(unit.key);
    // A unit needs a read when its entry is absent or from another identity (then every field
    // counts as missing), holds no ids, or lacks a wanted field.
    const bool valid = cached != held.segment_columns.end() && cached->second && cached->second->identity == unit.identity;
    for (const std::string& field : fields) {
      const bool have = valid && cached->second->columns.contains(field);
      if (!have && std::find(unit.missing.begin(), unit.missing.end(), field) == unit.missing.end()) {
        unit.missing.push_back(field);
      }
    }
    if (!valid || !cached->second->has_ids || !unit.missing.empty()) reads.push_back(u);
  }
  // A single read runs on the calling thread; several run in a TBB arena, each task writing only
  // its own unit's status and fresh rows.
  if (reads.size() == 1) {
    units[reads.front()].read = read_unit(units[reads.front()], declared);
  } else if (reads.size() > 1) {
    tbb::task_arena arena;
    arena.execute([&] {
      tbb::parallel_for(size_t{0}, reads.size(), [&](size_t r) { units[reads[r]].read = read_unit(units[reads[r]], declared); });
    });
  }
  // Tombstones are loaded after the reads, so each part's live flags use the deletions as of this
  // point.
  const std::set<uint64_t> tombstones = persist::load_tombstones(root, table);
  std::optional<std::unordered_set<uint64_t>> deleted;
  parts.reserve(units.size());
  for (Unit& unit : units) {
    // Units are checked in order: the first failed read ends the call with its error before later
    // units are merged.
    NYVALO_TRY(unit.read);
    NYVALO_ASSIGN_OR_RETURN(std::shared_ptr<index::SegmentColumns> entry, merge_unit(held, unit));
    parts.push_back(live_part(entry, fields, tombstones, deleted));
  }
  // Cache entries of files no longer listed or present are dropped; entries of row groups pruned
  // by this WHERE stay, since their file is present.
  std::erase_if(held.segment_columns, [&](const auto& cached) { return !present.contains(key_path(cached.first)); });
  return ColumnParts(std::move(parts));
}

}  // namespace

Result<ColumnParts> column_scan_for(DagRunner& runner, std::string_view table, std::span<const std::string> fields,
                                    const metadata_filter::CompiledPredicate* where) {
  NYVALO_TRY(persist::check_table_name(table));
  NYVALO_ASSIGN_OR_RETURN(const bool segments_only, persist::table_kept_in_segments(runner.root(), table));
  index::TableCorpus* held = runner.corpus().table(table);
  // Segments answer when there is a data root and the table is kept only in segments, is not held
  // in memory, or is held with no documents; otherwise the in-memory columns answer.
  if (runner.root() != nullptr && (segments_only || held == nullptr || held->doc_count() == 0)) {
    return segment_column_parts(runner, table, fields, where);
  }
  // Reached only with no data root: without a held table the answer is an empty part list.
  if (held == nullptr) return ColumnParts(std::vector<olap::ColumnScan>());
  held->segment_columns.clear();  // the rows are read from memory now
  const index::TableColumns& columns = held->metadata_columns(fields);
  olap::ColumnScan scan = part_of(columns.ids, columns.columns, fields);
  scan.live = columns.live;
  if (runner.root() != nullptr) {
    // Tombstoned ids are cleared in a copy of the live flags through each document's column slot;
    // ids not held, or with a slot beyond the flags, are skipped.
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
  // The same choice between segments and memory as column_scan_for, so both paths of a statement
  // read the same rows.
  if (runner.root() != nullptr && (segments_only || held == nullptr || held->doc_count() == 0)) {
    return segment_plan(*runner.root(), table);
  }
  return memory_plan(runner, table);
}

olap::OlapSource olap_source_for(DagRunner& runner) {
  // Every closure holds this raw pointer, so the runner must outlive the source.
  DagRunner* engine = &runner;
  olap::OlapSource source;
  source.column_types = [engine](std::string_view table) {
    // A failed type lookup reads as an empty type map instead of an error.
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
      // One map is reused, cleared per document, and filled with that document's metadata before
      // visit sees it.
      metadata.clear();
      for (const auto& [key, value] : doc.metadata) metadata.emplace(key, value);
      visit(id, metadata);
    }
    return {};
  };
  source.search_ids = [engine](const sql::SelectStmt& stmt) -> Result<std::vector<uint64_t>> {
    NYVALO_ASSIGN_OR_RETURN(SqlSearchResult result, run_search(*engine, stmt));
    // Only the ids of the search's candidates are kept; their scores are dropped.
    return std::move(result.candidates.ids);
  };
  return source;
}

}  // namespace nyvalo::engine::sql_exec
