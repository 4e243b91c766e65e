#include "engine/index_build/paths.h"

#include "base/text_format.h"
#include "sql/catalog_store.h"

namespace nyvalo::engine::persist {

namespace {

bool is_valid_entry_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  // Temporary files of the database end in ".tmp" (base::temporary_path), so no table folder
  // can stand where one of them is written.
  if (name.ends_with(".tmp")) return false;
  return name != storage::kViewsDirName && name != sql::catalog_store::kCatalogFileName &&
         name != storage::kSearchLogFileName && name != storage::kLockFileName;
}

}  // namespace

Status check_table_name(std::string_view table) {
  if (!is_valid_entry_name(table)) return Err(base::format_text("invalid table name {}", table));
  return {};
}

Status check_view_name(std::string_view view) {
  if (!is_valid_entry_name(view)) return Err(base::format_text("invalid view name {}", view));
  return {};
}

}  // namespace nyvalo::engine::persist
