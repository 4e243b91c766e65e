/*
 * Reads and writes a table's settings held in its manifest file, lists and drops table
 * directories, and detects a manifest that went missing under written segments. The readers go
 * through manifest_settings, which stats the manifest and, when caches are given, reuses settings
 * already parsed for the same file identity. A missing manifest answers the defaults, while one
 * that fails to load answers its error. The writers load the manifest (or start from the default
 * one), change one field and save the whole manifest back. list_tables adds the materialized views
 * from the view store, and drop_table hands view names to that store.
 */
#include "engine/persist/table_settings.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <unordered_map>

#include "base/file_io.h"
#include "base/mapped_file.h"
#include "base/os_error.h"
#include "base/text_format.h"
#include "base/utf8.h"
#include "engine/persist/view_store.h"
#include "engine/index_build/build_settings.h"
#include "engine/index_build/paths.h"
#include "storage/columnar/reader.h"
#include "storage/table_paths.h"
#include "storage/wal.h"

namespace nyvalo::engine::persist {

using storage::TableManifestFile;

namespace {

using CachedSettings = storage::cache::ManifestSettings;

// Settings of the manifest at `path`: nullopt when it cannot be stat'ed (missing), its load
// message when it does not load. Kept in the engine's caches when given.
Result<std::optional<CachedSettings>> manifest_settings(const Path& path,
                                                       const storage::cache::StorageCaches* caches) {
  // Any failure to get the identity reads as a missing manifest, so the readers answer their
  // defaults instead of an error.
  const std::optional<base::FileIdentity> identity = base::file_identity(path);
  if (!identity) return std::optional<CachedSettings>();
  if (caches != nullptr) {
    // The cache is keyed by path and identity, so a manifest rewritten since it was cached misses
    // here and is loaded again.
    if (auto cached = caches->manifest_settings.find(path, *identity)) return cached;
  }
  // A present manifest that does not load returns its load error rather than falling back to the
  // defaults.
  NYVALO_ASSIGN_OR_RETURN(const TableManifestFile manifest, TableManifestFile::load(path));
  // Only the three query-path settings are kept, with the identity taken by the stat above.
  CachedSettings settings{*identity, manifest.index_mode, manifest.query_mode, manifest.segment_workers};
  if (caches != nullptr) caches->manifest_settings.store(path, settings);
  return std::optional<CachedSettings>(settings);
}

// The manifest of a table that must exist for a write: loaded, or the default one when stat says
// "not found"; any other stat failure is an error.
Result<TableManifestFile> load_or_default(const Path& path) {
  NYVALO_ASSIGN_OR_RETURN(const bool exists, base::path_exists(path));
  if (!exists) return TableManifestFile{};
  return TableManifestFile::load(path);
}

// The manifest if it loads; nullopt when missing or unloadable.
std::optional<TableManifestFile> load_quietly(const Path& root, std::string_view table) {
  const Path path = TableManifestFile::path_for_table(root, table);
  if (!is_present(path)) return std::nullopt;
  auto manifest = TableManifestFile::load(path);
  if (!manifest) return std::nullopt;
  return *std::move(manifest);
}


}  // namespace

Result<storage::manifest::IndexMode> table_index_mode(const Path& root, std::string_view table,
                                                      const storage::cache::StorageCaches* caches) {
  NYVALO_ASSIGN_OR_RETURN(const auto settings,
                          manifest_settings(TableManifestFile::path_for_table(root, table), caches));
  // Without a manifest the table answers merged.
  return settings ? settings->index_mode : storage::manifest::IndexMode::merged;
}

Result<storage::QueryMode> table_query_mode(const Path& root, std::string_view table,
                                            const storage::cache::StorageCaches* caches) {
  NYVALO_ASSIGN_OR_RETURN(const auto settings,
                          manifest_settings(TableManifestFile::path_for_table(root, table), caches));
  return settings ? settings->query_mode : storage::QueryMode::segment_fanout;
}

Result<uint32_t> table_segment_workers(const Path& root, std::string_view table,
                                       const storage::cache::StorageCaches* caches) {
  NYVALO_ASSIGN_OR_RETURN(const auto settings,
                          manifest_settings(TableManifestFile::path_for_table(root, table), caches));
  // Missing manifest or unset field: the machine default; max turns a stored 0 into 1, and a
  // stored 64 stays 64.
  if (!settings || !settings->segment_workers) return default_segment_workers();
  return std::max<uint32_t>(*settings->segment_workers, 1);
}

Status set_table_segment_workers(const Path& root, std::string_view table, uint32_t n) {
  // Zero is refused before any file is touched.
  if (n == 0) return Err("segment_workers must be >= 1");
  NYVALO_TRY(check_table_name(table));
  const Path path = TableManifestFile::path_for_table(root, table);
  // Unlike ensure_table_on_disk, this never creates a manifest: a missing table is an error.
  NYVALO_ASSIGN_OR_RETURN(const bool exists, base::path_exists(path));
  if (!exists) return Err(base::format_text("table {} not found", table));
  NYVALO_ASSIGN_OR_RETURN(TableManifestFile manifest, TableManifestFile::load(path));
  // Only segment_workers changes; every other field is saved back as it was loaded.
  manifest.segment_workers = n;
  return manifest.save(path);
}

std::map<std::string, core::ColumnTypeSpec> table_column_types(const Path& root, std::string_view table) {
  std::map<std::string, core::ColumnTypeSpec> out;
  // Later entries overwrite earlier ones of the same name, so a duplicated name keeps its last
  // spec.
  for (auto& [name, spec] : table_column_types_ordered(root, table)) out[name] = spec;
  return out;
}

ColumnTypeList table_column_types_ordered(const Path& root, std::string_view table) {
  // Load errors are swallowed here, so callers cannot tell an unloadable manifest from an empty
  // type list.
  auto manifest = load_quietly(root, table);
  if (!manifest) return {};
  return std::move(manifest->column_types);
}

Status set_table_column_types(const Path& root, std::string_view table, const ColumnTypeList& columns) {
  // An empty list is a no-op and does not even create the table on disk.
  if (columns.empty()) return {};
  // Creates the default manifest first so that the load below finds a file.
  NYVALO_TRY(ensure_table_on_disk(root, table));
  const Path path = TableManifestFile::path_for_table(root, table);
  NYVALO_ASSIGN_OR_RETURN(TableManifestFile manifest, TableManifestFile::load(path));
  manifest.set_column_types(columns);
  return manifest.save(path);
}

Status alter_table_column_type(const Path& root, std::string_view table, std::string_view column,
                               const core::ColumnTypeSpec& spec) {
  NYVALO_TRY(ensure_table_on_disk(root, table));
  const Path path = TableManifestFile::path_for_table(root, table);
  NYVALO_ASSIGN_OR_RETURN(TableManifestFile manifest, TableManifestFile::load(path));
  // Names match ignoring ASCII case: with "Price" stored, altering "PRICE" updates that entry and
  // keeps its spelling, while a new column "Qty" is appended as "qty".
  const std::string lowered = base::utf8::to_lower_ascii(column);
  // The list is copied, edited and passed back through set_column_types instead of being edited in
  // place.
  ColumnTypeList columns = manifest.column_types;
  auto it = std::find_if(columns.begin(), columns.end(),
                         [&](const auto& pair) { return base::utf8::to_lower_ascii(pair.first) == lowered; });
  if (it != columns.end()) {
    it->second = spec;
  } else {
    columns.emplace_back(lowered, spec);
  }
  manifest.set_column_types(std::move(columns));
  return manifest.save(path);
}

Result<bool> table_needs_typed_segment_rewrite(const Path& root, std::string_view table) {
  const Path path = TableManifestFile::path_for_table(root, table);
  // A missing manifest declares no types, so nothing needs rewriting.
  if (!is_present(path)) return false;
  NYVALO_ASSIGN_OR_RETURN(const TableManifestFile manifest, TableManifestFile::load(path));
  if (manifest.column_types.empty()) return false;
  const Path dir = TableManifestFile::segments_dir(root, table);
  for (const std::string& name : manifest.segments) {
    auto segment = storage::segment_file_path(dir, name);
    // Names that do not form a segment path and files that are absent are skipped, not treated as
    // errors.
    if (!segment || !is_present(*segment)) continue;
    NYVALO_ASSIGN_OR_RETURN(const bool legacy, storage::columnar::reader::segment_uses_legacy_layout(*segment));
    // The scan stops at the first legacy-layout segment. A read error on any segment returns as an
    // error.
    if (legacy) return true;
  }
  return false;
}

Status ensure_table_on_disk(const Path& root, std::string_view table) {
  NYVALO_TRY(check_table_name(table));
  const Path path = TableManifestFile::path_for_table(root, table);
  NYVALO_ASSIGN_OR_RETURN(const bool exists, base::path_exists(path));
  // An existing manifest is left untouched. A stat error returns before anything is saved.
  if (exists) return {};
  return TableManifestFile{}.save(path);
}

Status mark_table_segment_only(const Path& root, std::string_view table) {
  NYVALO_TRY(check_table_name(table));
  const Path path = TableManifestFile::path_for_table(root, table);
  // Through load_or_default a table without a manifest gets the default one, saved with
  // segment_only set.
  NYVALO_ASSIGN_OR_RETURN(TableManifestFile manifest, load_or_default(path));
  manifest.index_mode = storage::manifest::IndexMode::segment_only;
  return manifest.save(path);
}

Result<std::vector<std::string>> list_tables(const Path& root) {
  std::vector<std::string> names;
  // A missing root lists no tables rather than failing.
  if (!is_present(root)) return names;
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec);
  if (ec) return Err(base::os_error_text(ec.value()));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return Err(base::os_error_text(ec.value()));
    // symlink_status takes the entry's own type, so a symbolic link to a directory is not listed.
    const auto type = it->symlink_status(ec).type();
    if (ec) return Err(base::os_error_text(ec.value()));
    if (type != std::filesystem::file_type::directory) continue;
    const std::string name = it->path().filename().string();
    // A directory counts only with a manifest, or with one that manifest_lost reports lost; a
    // directory holding only the segment files of an unfinished first flush is skipped.
    if (!is_present(it->path() / storage::kManifestFileName) && !manifest_lost(root, name)) continue;
    // The listed name is made valid UTF-8, while manifest_lost above was asked with the raw name.
    names.push_back(base::utf8::to_valid(it->path().filename().string()));
  }
  if (ec) return Err(base::os_error_text(ec.value()));
  // Views are appended, and the sort and unique below list a name that is both a table and a view
  // once.
  NYVALO_ASSIGN_OR_RETURN(std::vector<std::string> views, materialized::list_materialized_views(root));
  names.insert(names.end(), std::make_move_iterator(views.begin()), std::make_move_iterator(views.end()));
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

bool manifest_lost(const Path& root, std::string_view table) {
  // A present manifest is never lost, whatever the folder holds.
  if (is_present(TableManifestFile::path_for_table(root, table))) return false;
  // A checkpoint or a tombstone file is only ever written beside a manifest: without them the
  // segment files are those of a first flush that stopped before its manifest, never acknowledged.
  if (!is_present(storage::wal::checkpoint_path(root, table)) && !is_present(tombstones_path(root, table))) {
    return false;
  }
  std::error_code ec;
  std::filesystem::directory_iterator it(TableManifestFile::segments_dir(root, table), ec);
  // Listing errors end the scan quietly, so a missing or unreadable segments folder reads as not
  // lost.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // One file with the segment name form is enough.
    if (storage::has_segment_file_form(name)) return true;
  }
  return false;
}

Status check_manifest_kept(const Path& root, std::string_view table) {
  // Only a lost manifest refuses; a table with no directory at all passes.
  if (!manifest_lost(root, table)) return {};
  return Err(base::format_text("{}: missing while the table's segments folder holds segment files; writes to table {} "
                               "are refused until it is restored",
                               TableManifestFile::path_for_table(root, table).string(), table));
}

Status drop_table(const Path& root, std::string_view table) {
  NYVALO_TRY(check_table_name(table));
  // The view check comes first: when a view and a table directory share a name, only the view is
  // dropped.
  if (materialized::is_materialized_view(root, table)) return materialized::drop_materialized_view(root, table);
  const Path dir = table_dir(root, table);
  struct stat st;
  // lstat inspects the entry itself, and any failure, including "not found", is answered with
  // success.
  if (::lstat(dir.c_str(), &st) != 0) return {};
  std::error_code ec;
  // remove_all removes a symbolic link itself, not the directory it points to.
  std::filesystem::remove_all(dir, ec);
  // The change is noted before the error check, so a partial removal is noted too.
  base::note_file_change();
  if (ec) return Err(base::os_error_text(ec.value()));
  return {};
}

}  // namespace nyvalo::engine::persist
