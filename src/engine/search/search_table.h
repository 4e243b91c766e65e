// The table one search reads, opened once at its start: the checked name, the database folder,
// one snapshot of the manifest and the settings the search takes from it. Every step of the
// search is handed this instead of checking the name and reading the manifest again.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "core/schema.h"
#include "engine/index_build/paths.h"
#include "storage/manifest.h"

namespace nyvalo::engine {

struct DagRunner;

// One table as a search sees it; owned by the search and valid while the runner is.
struct SearchTable {
  std::string_view name;                // checked by open_search_table (may be empty)
  const persist::Path* root = nullptr;  // the database folder; null for an in-memory engine
  // The one read of the manifest, shared with the engine's read cache: none when missing, its
  // load message when it does not load; null when there is no folder or no name.
  std::shared_ptr<const MaybeResult<storage::TableManifestFile>> manifest;
  // The process's file-change count read just before the manifest (base::file_changes): what is
  // derived from the table's files at this count stays valid while the count is unchanged.
  uint64_t file_changes = 0;
  // From the snapshot: merged when the manifest is missing or does not load.
  storage::manifest::IndexMode index_mode = storage::manifest::IndexMode::merged;

  bool segment_only() const { return index_mode == storage::manifest::IndexMode::segment_only; }
  // The manifest, when one loaded.
  const storage::TableManifestFile* loaded() const {
    return manifest && *manifest && (*manifest)->has_value() ? &***manifest : nullptr;
  }
  // The stored segment-worker count (at least 1), else the default; none when the manifest is
  // present but does not load.
  std::optional<uint32_t> stored_segment_workers() const;
  // The segment-worker count the table stores (at least 1); none when it stores none or its
  // manifest does not load.
  std::optional<uint32_t> worker_setting() const;
  // The declared base type of a column (exact name, a later declaration winning).
  std::optional<core::ColumnType> column_type(std::string_view column) const;
};

// Checks the name ("invalid table name {}") and reads the manifest once when the engine has a
// folder and the name is not empty; the manifest read by an earlier search is reused while no
// file was written or removed since.
Result<SearchTable> open_search_table(const DagRunner& runner, std::string_view table);

}  // namespace nyvalo::engine
