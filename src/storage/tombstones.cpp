#include "storage/tombstones.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>

#include "base/file_io.h"
#include "base/json.h"
#include "base/os_error.h"
#include "storage/crash_point.h"
#include "storage/table_paths.h"

namespace nyvalo::storage::tombstones {

std::filesystem::path path_for_table(const std::filesystem::path& root, std::string_view table) {
  return storage::tombstones_path(root, table);
}

MaybeResult<std::vector<uint64_t>> read(const std::filesystem::path& path) {
  auto text = base::read_text_if_exists(path);
  if (!text) return std::unexpected(std::move(text).error());
  if (!text->has_value()) return std::optional<std::vector<uint64_t>>();
  auto ids = base::json::read_document(**text, [](base::json::Cursor& c) {
    return base::json::read_vector<uint64_t>(c, base::json::read_u64);
  });
  if (!ids) return std::unexpected(std::move(ids).error());
  // Every writer stores the ids strictly ascending: any other order is damage, not deletions.
  if (std::adjacent_find(ids->begin(), ids->end(), std::greater_equal<uint64_t>()) != ids->end()) {
    return Err("ids are not in strictly ascending order");
  }
  return std::optional<std::vector<uint64_t>>(std::move(*ids));
}

Status write(const std::filesystem::path& path, std::span<const uint64_t> ids) {
  crash_point("tombstones.write");
  if (ids.empty()) {
    if (::unlink(path.c_str()) != 0) {
      if (errno == ENOENT) return {};
      return Err(base::os_error_text(errno));
    }
    return base::fsync_directory(path.parent_path());
  }
  std::vector<uint64_t> sorted(ids.begin(), ids.end());
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  base::json::Writer w;
  w.begin_array();
  for (uint64_t id : sorted) w.u64(id);
  w.end_array();
  return base::write_text_via_temp(path, w.text(), "bin.tmp", base::ParentDirs::kCreate,
                                   base::Durability::kDurable);
}

}  // namespace nyvalo::storage::tombstones
