// The table's deleted-id file <root>/<table>/indexes/tombstones.bin: one compact JSON array of
// document ids in ascending order. The one reader and writer of the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace nyvalo::storage::tombstones {

std::filesystem::path path_for_table(const std::filesystem::path& root, std::string_view table);

// std::nullopt when the file does not exist, the ids (as stored) when it is a JSON array of
// unsigned 64-bit ids in strictly ascending order (as written), the reason when it is unreadable
// or damaged. Callers that treat a damaged
// file as no deletions must not rewrite it from that reading.
MaybeResult<std::vector<uint64_t>> read(const std::filesystem::path& path);

// Writes the ids (sorted ascending, duplicates dropped) durably through "tombstones.bin.tmp";
// with no ids the file is removed instead (a missing file is fine). Parent folders are created.
Status write(const std::filesystem::path& path, std::span<const uint64_t> ids);

}  // namespace nyvalo::storage::tombstones
