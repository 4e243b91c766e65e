/*
 * Reads, writes, lists and drops materialized view files under the root. Every function finds a
 * view through view_path, which lower-cases the name. Writes go through view_file_text, which
 * refuses non-finite scores, and then a temporary file that replaces data.json. Reads parse the
 * JSON with the field list the header declares.
 */
#include "engine/persist/view_store.h"


#include <algorithm>
#include <cmath>
#include <system_error>

#include "base/file_io.h"
#include "base/os_error.h"
#include "base/text_format.h"
#include "base/unicode_case.h"
#include "base/utf8.h"
#include "core/record_json.h"
#include "engine/index_build/paths.h"

namespace nyvalo::engine::materialized {

namespace {

}  // namespace

Path view_path(const Path& root, std::string_view name) {
  // Unicode lower-casing makes names that differ only in case map to one file.
  return storage::view_data_path(root, base::utf8::to_lower_unicode(name));
}

// A view exists exactly when its data.json entry does.
bool is_materialized_view(const Path& root, std::string_view name) { return base::is_present(view_path(root, name)); }

Result<MaterializedViewFile> parse_view_file(std::string_view text) {
  return core::from_json_text<MaterializedViewFile>(text);
}

Result<MaterializedViewFile> load_view(const Path& root, std::string_view name) {
  const Path path = view_path(root, name);
  Result<std::vector<uint8_t>> bytes = base::read_file(path);
  // Read and parse errors are both prefixed with the file's path.
  if (!bytes) return Err(base::format_text("{}: {}", path.string(), bytes.error()));
  Result<MaterializedViewFile> view =
      parse_view_file(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!view) return Err(base::format_text("{}: {}", path.string(), view.error()));
  return view;
}

Result<uint64_t> load_view_row_count(const Path& root, std::string_view name) {
  NYVALO_ASSIGN_OR_RETURN(const MaterializedViewFile view, load_view(root, name));
  // Rows are counted by ids, whatever the length of scores.
  return static_cast<uint64_t>(view.ids.size());
}

Result<std::vector<std::string>> list_materialized_views(const Path& root) {
  std::vector<std::string> names;
  const Path dir = storage::views_dir(root);
  // Without a views folder there are no views, and this is not an error.
  if (!base::is_present(dir)) return names;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return Err(base::os_error_text(ec.value()));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return Err(base::os_error_text(ec.value()));
    // The entry's own type: a symbolic link to a directory is not a view directory.
    const bool is_dir = it->symlink_status(ec).type() == std::filesystem::file_type::directory;
    if (ec) return Err(base::os_error_text(ec.value()));
    if (!is_dir) continue;
    // The check lower-cases the name, so a directory is listed when the data.json under its
    // lower-cased name exists.
    std::string name = base::utf8::to_valid(it->path().filename().string());
    if (is_materialized_view(root, name)) names.push_back(std::move(name));
  }
  if (ec) return Err(base::os_error_text(ec.value()));
  std::sort(names.begin(), names.end());
  return names;
}

Status drop_materialized_view(const Path& root, std::string_view name) {
  // The name is checked before anything on disk is looked at.
  NYVALO_TRY(persist::check_view_name(name));
  if (!is_materialized_view(root, name)) return Err(base::format_text("materialized view {} does not exist", name));
  std::error_code ec;
  // The whole view directory, the parent of data.json, is removed.
  std::filesystem::remove_all(view_path(root, name).parent_path(), ec);
  // The change is noted before the error check, so a partial removal is noted too.
  base::note_file_change();
  if (ec) return Err(base::os_error_text(ec.value()));
  return {};
}

Result<std::string> view_file_text(std::string_view name, const MaterializedViewFile& view) {
  for (float score : view.scores) {
    // One non-finite score refuses the whole view, and nothing is written.
    if (!std::isfinite(score)) return Err(base::format_text("view {} has a score that is not finite", name));
  }
  return core::to_pretty_json(view);
}

Status write_view(const Path& root, std::string_view name, const MaterializedViewFile& view) {
  NYVALO_TRY(persist::check_view_name(name));
  NYVALO_ASSIGN_OR_RETURN(const std::string text, view_file_text(name, view));
  // The text goes first to a file with the json.tmp suffix, and any missing parent directories are
  // created.
  return base::write_text_via_temp(view_path(root, name), text, "json.tmp", base::ParentDirs::kCreate,
                                   base::Durability::kDurable);
}

}  // namespace nyvalo::engine::materialized
