/*
 * Moves the catalog between memory and the catalog.json file of a database directory. Loading
 * reads the whole file, parses it as a JSON array of manifests and registers each one in file
 * order. Saving serializes the entries sorted by name and hands the text to write_text_via_temp.
 */
#include "sql/catalog_store.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/file_io.h"
#include "base/json.h"
#include "core/record_json.h"

namespace nyvalo::sql::catalog_store {

namespace {

constexpr std::string_view kTempExtension = "json.tmp";

}  // namespace

Result<core::Catalog> load_catalog(const std::filesystem::path& dir) {
  MaybeResult<std::string> text = base::read_text_if_exists(dir / kCatalogFileName);
  if (!text) return Err(std::move(text.error()));
  core::Catalog catalog;
  // A missing file is not an error: the inner optional is empty, and an empty catalog is returned.
  if (!text->has_value()) return catalog;
  NYVALO_ASSIGN_OR_RETURN(std::vector<core::TableManifest> entries,
                          core::from_json_text<std::vector<core::TableManifest>>(**text));
  for (core::TableManifest& entry : entries) catalog.register_table(std::move(entry));
  return catalog;
}

Status save_catalog(const std::filesystem::path& dir, const core::Catalog& catalog) {
  std::vector<const core::TableManifest*> entries;
  entries.reserve(catalog.size());
  for (const core::TableManifest& entry : catalog.iter_tables()) entries.push_back(&entry);
  // Sorting pointers by name avoids copying manifests and makes the file's order independent of
  // the catalog's iteration order.
  std::ranges::sort(entries, {}, &core::TableManifest::name);
  base::json::Writer writer(base::json::Style::kPretty);
  writer.begin_array();
  for (const core::TableManifest* entry : entries) core::write_json(writer, *entry);
  writer.end_array();
  return base::write_text_via_temp(dir / kCatalogFileName, writer.text(), kTempExtension,
                                   base::ParentDirs::kMustExist, base::Durability::kDurable);
}

}  // namespace nyvalo::sql::catalog_store
