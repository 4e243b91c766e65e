#include "storage/table_paths.h"

#include <string>

#include "base/file_io.h"
#include "base/text_format.h"

namespace nyvalo::storage {

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

Result<std::filesystem::path> segment_file_path(const std::filesystem::path& dir, std::string_view name) {
  if (!is_plain_file_name(name)) return Err(base::format_text("invalid segment name {}", name));
  return dir / std::filesystem::path(std::string(name));
}

Status sync_written_file(const std::filesystem::path& path) {
  NYVALO_TRY(base::fsync_file(path));
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  return base::fsync_directory(dir);
}

}  // namespace nyvalo::storage
