// File names that come from manifests and logs made into paths: the one checked join that refuses
// a name which is not a plain file name, so no stored name can reach outside its folder; and the
// sync that makes a written file durable before anything names it.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace nyvalo::storage {

// True when `name` is one plain file name: not empty, not "." or "..", no '/' and no NUL.
bool is_plain_file_name(std::string_view name);

// `dir` / `name`, or "invalid segment name {}" when the name is not a plain file name.
Result<std::filesystem::path> segment_file_path(const std::filesystem::path& dir, std::string_view name);

// Forces a newly written file (a flushed segment, a compaction's output) and its folder entry to
// stable storage; called before any log record or manifest names the file.
Status sync_written_file(const std::filesystem::path& path);

}  // namespace nyvalo::storage
