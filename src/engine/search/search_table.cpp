/*
 * Builds the per-search view of a table: open_search_table checks the name, takes the file-change
 * count and reads the manifest once through the runner's shared read cache. The SearchTable
 * accessors then derive the worker count and column types from that one snapshot.
 */
#include "engine/search/search_table.h"

#include <algorithm>

#include "base/file_io.h"
#include "engine/dag_runner.h"
#include "engine/index_build/build_settings.h"
#include "engine/persist/reads.h"

namespace nyvalo::engine {

std::optional<uint32_t> SearchTable::stored_segment_workers() const {
  // A manifest that is present but failed to load gives none; a null snapshot (no folder or no
  // name) or a missing manifest falls through to the default.
  if (manifest && !*manifest) return std::nullopt;
  return worker_setting().value_or(persist::default_segment_workers());
}

std::optional<uint32_t> SearchTable::worker_setting() const {
  const storage::TableManifestFile* file = loaded();
  if (file == nullptr || !file->segment_workers) return std::nullopt;
  // A stored 0 is raised to 1, so no caller sees a zero worker count.
  return std::max<uint32_t>(*file->segment_workers, 1);
}

std::optional<core::ColumnType> SearchTable::column_type(std::string_view column) const {
  const storage::TableManifestFile* file = loaded();
  if (file == nullptr) return std::nullopt;
  std::optional<core::ColumnType> type;
  // Every entry is scanned without stopping, so a later declaration of the same name overwrites an
  // earlier one.
  for (const auto& [name, spec] : file->column_types) {
    if (name == column) type = spec.base;
  }
  return type;
}

Result<SearchTable> open_search_table(const DagRunner& runner, std::string_view table) {
  if (!table.empty()) NYVALO_TRY(persist::check_table_name(table));
  SearchTable handle;
  handle.name = table;
  handle.root = runner.root();
  // Without a folder or a name the handle keeps a null manifest, and index_mode stays merged.
  if (handle.root == nullptr || table.empty()) return handle;
  // Read before the manifest, so whatever is derived from this snapshot is tied to a count taken
  // no later than the read.
  handle.file_changes = base::file_changes();
  handle.manifest = runner.search_reads.manifests.read_shared(
      runner.folder_lock, *handle.root, table, handle.file_changes,
      [&] { return persist::load_manifest_if_present(*handle.root, table); });
  if (const storage::TableManifestFile* file = handle.loaded()) handle.index_mode = file->index_mode;
  return handle;
}

}  // namespace nyvalo::engine
