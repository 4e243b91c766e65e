// Writes a binary index file whole: into a temporary sibling first, then renamed over the target,
// so a reader sees either the old file or the complete new one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "core/result.h"

namespace nyvalo::index::sparse {

// Creates the parent directories of `path` when missing, writes `bytes` to `path` with its last
// extension replaced by `temp_extension` (e.g. "nbm3.tmp"), then renames that file over `path`.
// Nothing is forced to stable storage; a temporary file left by a failed step stays behind.
// Errors carry the operating system's text.
Status write_file_via_temp(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                           std::string_view temp_extension);

}  // namespace nyvalo::index::sparse
