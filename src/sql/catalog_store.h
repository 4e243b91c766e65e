// The catalog store: keeps a database's Catalog on disk as "catalog.json" in the database
// directory, a pretty-printed JSON array of table manifests.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "core/catalog.h"

namespace nyvalo::sql::catalog_store {

// The catalog's file name in the database folder (no table may take it).
inline constexpr std::string_view kCatalogFileName = "catalog.json";

// The catalog held in `dir`/catalog.json; an empty catalog when the file does not exist. A
// file that exists but cannot be read, or does not hold a JSON array of table manifests, is an
// error (the I/O or JSON reader's message). A later entry of a repeated name replaces the
// earlier one.
Result<core::Catalog> load_catalog(const std::filesystem::path& dir);

// Replaces `dir`/catalog.json with the catalog's entries sorted by name: written to
// catalog.json.tmp, forced to disk, renamed over the file, and the directory forced to disk.
// Errors carry the system's text; a temporary file left by a failed rename stays.
Status save_catalog(const std::filesystem::path& dir, const core::Catalog& catalog);

}  // namespace nyvalo::sql::catalog_store
