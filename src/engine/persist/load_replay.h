// The first step of a table load: the flush and compaction logs replayed against the manifest held
// in memory, finishing or forgetting a flush or compaction that stopped half-way.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "engine/persist/load_support.h"
#include "storage/manifest.h"

namespace nyvalo::engine::persist {

// The flush-log replay on a manifest held in memory (none: the file is absent; a replay that adds
// a segment creates it).
Result<uint64_t> replay_flush_log(const Path& root, std::string_view table,
                                  std::optional<TableManifestFile>& manifest, LoadWrites& writes);

// The compaction-log replay on a manifest held in memory; nothing without a manifest.
Result<uint64_t> replay_compaction_log(const Path& root, std::string_view table,
                                       std::optional<TableManifestFile>& manifest, LoadWrites& writes);

// The manifest when present, its load error naming the file.
Result<std::optional<TableManifestFile>> manifest_if_present(const Path& root, std::string_view table);

}  // namespace nyvalo::engine::persist
