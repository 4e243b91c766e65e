// The store of materialized views: <root>/_views/<lower-cased name>/data.json holding the
// defining SELECT's text and the ids and scores it answered. Plain files, no in-memory state;
// creating, refreshing and querying views sit above this store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace nyvalo::engine::materialized {

using Path = std::filesystem::path;

// Content of a view file: the canonical SELECT text and the stored answer (scores parallel to
// ids; readers pair them up to the shorter list and count rows by ids).
struct MaterializedViewFile {
  std::string query;
  std::vector<uint64_t> ids;
  std::vector<float> scores;

  bool operator==(const MaterializedViewFile&) const = default;
};

// All three keys required; scores as their shortest f32 text.
constexpr auto json_fields(base::json::Tag<MaterializedViewFile>) {
  using namespace base::json::fields;
  return record("MaterializedViewFile",
                required("query", &MaterializedViewFile::query),
                required("ids", &MaterializedViewFile::ids),
                required("scores", &MaterializedViewFile::scores));
}

// <root>/_views/<lower-cased name>/data.json.
Path view_path(const Path& root, std::string_view name);

// Whether an entry exists at view_path; any failure to look reads as false.
bool is_materialized_view(const Path& root, std::string_view name);

// The file read and parsed (object or three-element array form); a failure names the file.
Result<MaterializedViewFile> load_view(const Path& root, std::string_view name);
Result<uint64_t> load_view_row_count(const Path& root, std::string_view name);

// Names of the view directories holding data.json, sorted by bytes.
Result<std::vector<std::string>> list_materialized_views(const Path& root);

// Removes the view's directory; "materialized view {} does not exist" when there is none.
Status drop_materialized_view(const Path& root, std::string_view name);

// The written form of a view file (pretty JSON, scores in their shortest f32 text). Refuses a
// score that is not finite with "view {} has a score that is not finite", since such a file
// would not read back.
Result<std::string> view_file_text(std::string_view name, const MaterializedViewFile& view);
Result<MaterializedViewFile> parse_view_file(std::string_view text);

// Writes the view file durably (temporary name, fsync, rename), creating its directories.
Status write_view(const Path& root, std::string_view name, const MaterializedViewFile& view);

}  // namespace nyvalo::engine::materialized
