// Writes a binary index file whole: into a temporary sibling first, then renamed over the target,
// so a reader sees either the old file or the complete new one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "core/result.h"

namespace nyvalo::index {

// Whether a writer creates the missing parent directories of its target.
enum class ParentDirs { kCreate, kMustExist };

// `path` with its last extension replaced by `temp_extension` (e.g. "nbm3.tmp").
std::filesystem::path temporary_path(const std::filesystem::path& path, std::string_view temp_extension);

// Creates the parent directory of `path` and its missing ancestors (0777 before the umask); an
// existing directory or a path without a parent part is fine. Errors carry the system's text.
Status create_parent_directories(const std::filesystem::path& path);

// Creates the parent directories of `path` when missing (unless told not to), writes `bytes` to
// temporary_path(path, temp_extension), then renames that file over `path`. Nothing is forced to
// stable storage; a temporary file left by a failed step stays behind. Errors carry the
// operating system's text.
Status write_file_via_temp(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                           std::string_view temp_extension, ParentDirs parents = ParentDirs::kCreate);

}  // namespace nyvalo::index
