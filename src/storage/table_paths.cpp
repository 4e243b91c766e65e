#include "storage/table_paths.h"

#include <string>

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

}  // namespace nyvalo::storage
