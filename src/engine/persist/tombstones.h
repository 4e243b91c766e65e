// Deleted ids of a table (indexes/tombstones.bin) as every reader and DELETE see them: the file
// read through storage::tombstones::read_checked, written following the checksum manifest.json
// records, and each deletion counted for the segment whose file holds its row.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "engine/index_build/paths.h"
#include "storage/manifest.h"

namespace nyvalo::engine::persist {

// The deleted ids: read_checked_tombstones under the table's manifest, the file alone when the
// table has none. A missing file is no deletions; a file that does not read or that the manifest
// does not vouch for refuses with storage::tombstones::damaged_text: deleted rows never come back because
// of a damaged file.
Result<std::set<uint64_t>> read_tombstones(const Path& root, std::string_view table);

// storage::tombstones::read_checked as a set: the reading of an open.
Result<std::set<uint64_t>> read_checked_tombstones(const Path& root, std::string_view table,
                                                   const storage::TableManifestFile& manifest);

// Whether each id is known to be a row of the table (kByTheTable: a DELETE found it, in memory or
// in a segment file, and every row the table holds is in a segment file once its call returned).
enum class IdsHeld : uint8_t { kByTheTable, kMaybeNot };

// How many of the ids each listed segment's file holds, in the order of manifest.segment_meta.
// A segment with as many rows as ids in its range holds every id of the range; an id of the table
// inside one segment's range only is that segment's; the id column of any other segment whose
// range holds an id says. Ids no file holds count nowhere.
Result<std::vector<uint64_t>> deleted_ids_held_by_segments(const Path& root, std::string_view table,
                                                           const storage::TableManifestFile& manifest,
                                                           const std::set<uint64_t>& ids, IdsHeld ids_held);

// Writes the set durably (following the manifest's checksum, which is not changed): for tests and
// tools that set up a table's deletions.
Status save_tombstones(const Path& root, std::string_view table, const std::set<uint64_t>& ids);

// Adds the ids (rows the table holds, as DELETE finds them) not yet deleted and answers how many
// were new (0: nothing touched). Refuses with
// storage::tombstones::damaged_text when the present file is refused (as read_tombstones reads it), so
// earlier deletions are never replaced by these ids alone. Then the manifest records the file's
// checksum and each segment's deleted count, raised for the new ids its file holds (counted again
// for every id when the manifest's counts were not counted so before); a failure there is left
// for the next DELETE (the file follows the checksum the manifest still records).
Result<uint64_t> add_tombstones(const Path& root, std::string_view table, std::span<const uint64_t> ids);

// Drops from the file the ids `held` says no row holds any more (a crash between a merge that
// dropped them and the file's rewrite leaves them there), so they are never subtracted from a
// count. A missing or refused file is left as it is. Answers how many ids were dropped.
Result<uint64_t> prune_tombstones(const Path& root, std::string_view table,
                                  const std::function<Result<std::vector<uint64_t>>(std::span<const uint64_t>)>& held);

}  // namespace nyvalo::engine::persist
