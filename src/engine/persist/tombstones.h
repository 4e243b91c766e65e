// Deleted ids of a table (indexes/tombstones.bin) as every reader and DELETE see them.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "engine/index_build/paths.h"
#include "storage/manifest.h"

namespace nyvalo::engine::persist {

// The deleted ids. A missing file is no deletions; a present file that does not read, or whose
// ids disagree with manifest.json (check_tombstones_against_manifest), refuses with
// damaged_tombstones_text: deleted rows never come back because of a damaged file.
Result<std::set<uint64_t>> read_tombstones(const Path& root, std::string_view table);

// Whether the ids agree with what the manifest records of deletions: none above the largest id
// the table gave (when the manifest keeps it), and for each segment at least as many ids inside its range (each counted for
// the first segment in the list that holds it) as its deleted count. A disagreement refuses with
// damaged_tombstones_text naming what differs. No ids (no file) are never refused: removing a
// damaged file reads the table with no deletions.
Status check_tombstones_against_manifest(const Path& root, std::string_view table,
                                         const storage::TableManifestFile& manifest, const std::set<uint64_t>& ids);

// read_tombstones, then check_tombstones_against_manifest: the reading of an open.
Result<std::set<uint64_t>> read_checked_tombstones(const Path& root, std::string_view table,
                                                   const storage::TableManifestFile& manifest);

// "{path}: damaged deleted-id file ({reason}); removing it reads the table with no deletions".
std::string damaged_tombstones_text(const Path& path, std::string_view reason);


// Writes the set durably (ascending compact JSON array).
Status save_tombstones(const Path& root, std::string_view table, const std::set<uint64_t>& ids);

// Adds the ids not yet deleted and answers how many were new (0: nothing touched). Refuses with
// damaged_tombstones_text when the present file cannot be read (as read_tombstones reads it), so earlier deletions
// are never replaced by these ids alone. The manifest's deleted counts are raised on a
// best-effort basis.
Result<uint64_t> add_tombstones(const Path& root, std::string_view table, std::span<const uint64_t> ids);

// Drops from the file the ids `held` says no row holds any more (a crash between a merge that
// dropped them and the file's rewrite leaves them there), so they are never subtracted from a
// count. A missing or damaged file is left as it is. Answers how many ids were dropped.
Result<uint64_t> prune_tombstones(const Path& root, std::string_view table,
                                  const std::function<Result<std::vector<uint64_t>>(std::span<const uint64_t>)>& held);

}  // namespace nyvalo::engine::persist
