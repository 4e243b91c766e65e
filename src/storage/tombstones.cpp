/*
 * Reads and writes the table's deleted-id file and checks it against manifest.json. write sorts
 * and dedupes the ids, stamps them with ids_checksum chained to the manifest's recorded checksum
 * through "follows", and saves them through a temp file; an empty list removes the file instead.
 * read_stored accepts both the checksummed record and the bare array, refusing out-of-order ids or
 * a wrong checksum. read_checked then holds the file against the manifest's recorded checksum, its
 * largest known id and each segment's deleted count, wrapping every refusal in damaged_text.
 */
#include "storage/tombstones.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>

#include "base/checksum.h"
#include "base/file_io.h"
#include "base/json.h"
#include "base/os_error.h"
#include "base/text_format.h"
#include "core/record_json.h"
#include "storage/crash_point.h"
#include "storage/table_paths.h"

namespace nyvalo::storage::tombstones {

// The JSON form of StoredIds: "ids", "follows" (left out when none), "checksum".
constexpr auto json_fields(base::json::Tag<StoredIds>) {
  using namespace base::json::fields;
  return record("StoredIds",
                required("ids", &StoredIds::ids),
                omitted_when_none("follows", &StoredIds::follows),
                required("checksum", &StoredIds::checksum));
}

std::filesystem::path path_for_table(const std::filesystem::path& root, std::string_view table) {
  return storage::tombstones_path(root, table);
}

// Each value goes in as eight little-endian bytes: a flag for whether follows is present, follows
// itself (0 when none), then every id in order. So ids {5} with no follows sum the values 0, 0, 5.
uint64_t ids_checksum(std::span<const uint64_t> ids, std::optional<uint64_t> follows) {
  base::Checksum64Stream sum;
  auto add = [&](uint64_t value) {
    uint8_t bytes[8];
    for (int k = 0; k < 8; ++k) bytes[k] = static_cast<uint8_t>(value >> (8 * k));
    sum.add(bytes);
  };
  // The flag keeps a file following a recorded checksum of 0 apart from one following none.
  add(follows ? 1 : 0);
  add(follows.value_or(0));
  for (const uint64_t id : ids) add(id);
  return sum.value();
}

MaybeResult<StoredIds> read_stored(const std::filesystem::path& path) {
  auto text = base::read_text_if_exists(path);
  if (!text) return std::unexpected(std::move(text).error());
  if (!text->has_value()) return std::optional<StoredIds>();
  const std::string_view body = **text;
  const size_t first = body.find_first_not_of(" \t\r\n");
  StoredIds stored;
  // A body whose first non-blank character is '[' is the bare array of earlier builds, which has
  // no checksum and no follows; anything else must be the record.
  if (first != std::string_view::npos && body[first] == '[') {
    auto ids = base::json::read_document(body, [](base::json::Cursor& c) {
      return base::json::read_vector<uint64_t>(c, base::json::read_u64);
    });
    if (!ids) return std::unexpected(std::move(ids).error());
    stored.ids = std::move(*ids);
  } else {
    auto record = core::from_json_text<StoredIds>(body);
    if (!record) return std::unexpected(std::move(record).error());
    stored = std::move(*record);
    // A record without its checksum is refused; only the bare array may lack one.
    if (!stored.checksum) return Err("it has no checksum");
  }
  // Every writer stores the ids strictly ascending: any other order is damage, not deletions.
  if (std::adjacent_find(stored.ids.begin(), stored.ids.end(), std::greater_equal<uint64_t>()) != stored.ids.end()) {
    return Err("ids are not in strictly ascending order");
  }
  // The bare array has no checksum to check here; read_checked judges it against the manifest.
  if (stored.checksum && *stored.checksum != ids_checksum(stored.ids, stored.follows)) {
    return Err("its checksum does not match its ids");
  }
  return std::optional<StoredIds>(std::move(stored));
}

MaybeResult<std::vector<uint64_t>> read(const std::filesystem::path& path) {
  auto stored = read_stored(path);
  if (!stored) return std::unexpected(std::move(stored).error());
  if (!*stored) return std::optional<std::vector<uint64_t>>();
  return std::optional<std::vector<uint64_t>>(std::move((*stored)->ids));
}

Result<std::optional<uint64_t>> write(const std::filesystem::path& path, std::span<const uint64_t> ids,
                                      std::optional<uint64_t> follows) {
  // The fault point comes before the file is removed or replaced.
  crash_point("tombstones.write");
  if (ids.empty()) {
    // An empty list removes the file; if it is already missing (ENOENT), that already reads as no
    // deletions and nothing more is done.
    if (::unlink(path.c_str()) != 0) {
      if (errno == ENOENT) return std::optional<uint64_t>();
      return Err(base::os_error_text(errno));
    }
    // After a successful unlink the folder is synced so that the removal persists.
    NYVALO_TRY(base::fsync_directory(path.parent_path()));
    return std::optional<uint64_t>();
  }
  StoredIds stored;
  stored.ids.assign(ids.begin(), ids.end());
  std::sort(stored.ids.begin(), stored.ids.end());
  // Sorting and dropping repeats gives the strictly ascending order read_stored demands: {7, 3, 7}
  // is stored as {3, 7}.
  stored.ids.erase(std::unique(stored.ids.begin(), stored.ids.end()), stored.ids.end());
  stored.follows = follows;
  // The checksum covers the deduped ids, the same list read_stored recomputes it from.
  stored.checksum = ids_checksum(stored.ids, follows);
  NYVALO_TRY(base::write_text_via_temp(path, core::to_compact_json(stored), "bin.tmp", base::ParentDirs::kCreate,
                                       base::Durability::kDurable));
  return stored.checksum;
}

std::string damaged_text(const std::filesystem::path& path, std::string_view reason) {
  return base::format_text("{}: damaged deleted-id file ({}); removing it reads the table with no deletions",
                           path.string(), reason);
}

Result<std::vector<uint64_t>> read_checked(const std::filesystem::path& root, std::string_view table,
                                           const TableManifestFile& manifest) {
  const std::filesystem::path path = path_for_table(root, table);
  auto damaged = [&](std::string_view reason) { return Err(damaged_text(path, reason)); };
  auto read = read_stored(path);
  // Any failure to read, the damage read_stored finds included, is reported as a damaged file.
  if (!read) return damaged(read.error().message);
  if (!*read) return std::vector<uint64_t>();  // no file: the way out of a damaged one
  StoredIds& stored = **read;
  const std::optional<uint64_t> recorded = manifest.deleted_ids_checksum;
  // Where the manifest records a checksum, a bare array, which carries none, is refused.
  if (recorded && !stored.checksum) {
    return damaged(base::format_text("it has no checksum where manifest.json records {}", *recorded));
  }
  // With manifest checksum A, a file whose checksum is A, or whose follows is A (written after A
  // but before the next manifest save), is accepted; checksum C with follows D, both other than A,
  // is refused.
  if (recorded && stored.checksum != recorded && stored.follows != recorded) {
    return damaged(base::format_text("its checksum {} is not the one manifest.json records ({}) nor follows it",
                                     *stored.checksum, *recorded));
  }
  const std::vector<uint64_t>& ids = stored.ids;
  // An empty list has no largest id and no counts to meet, so it returns at once.
  if (ids.empty()) return std::move(stored.ids);
  // Manifests written before the largest assigned id was kept may have lost it with merged rows.
  const std::optional<uint64_t> largest = manifest.largest_known_id();
  // The ids ascend, so the last is the largest: with the table's ids ending at 100, a file ending
  // at 120 is refused.
  if (manifest.max_assigned_id && (!largest || ids.back() > *largest)) {
    return damaged(largest ? base::format_text("id {} was never given: the table's ids end at {}", ids.back(), *largest)
                           : base::format_text("id {} was never given: the table has no ids", ids.back()));
  }
  // Each deletion was counted for the segment whose file holds its row; the file is saved before
  // the counts, so it may hold more ids than counted (a crash between), never fewer. Where ranges
  // overlap (merges), an id inside several ranges is one of each.
  if (recorded) {
    for (const SegmentMeta& meta : manifest.segment_meta) {
      // A segment with no deletions needs nothing, and min_id above max_id gives it no range to
      // count in.
      if (meta.deleted_count == 0 || meta.min_id > meta.max_id) continue;
      const auto from = std::lower_bound(ids.begin(), ids.end(), meta.min_id);
      const auto to = std::upper_bound(from, ids.end(), meta.max_id);
      // Two binary searches count the ids inside [min_id, max_id]: ids {3, 7, 12, 20} against
      // range 5..15 gives 2.
      const auto held = static_cast<uint64_t>(to - from);
      // The file may hold more ids than the count but not fewer: 2 held against a count of 3 is
      // refused.
      if (held < meta.deleted_count) {
        return damaged(base::format_text("it holds {} deleted ids of {} where manifest.json records {}", held,
                                         meta.file, meta.deleted_count));
      }
    }
  }
  return std::move(stored.ids);
}

}  // namespace nyvalo::storage::tombstones
