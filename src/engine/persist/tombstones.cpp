#include "engine/persist/tombstones.h"

#include <limits>
#include <vector>

#include "base/diagnostic.h"
#include "base/text_format.h"
#include "storage/manifest.h"
#include "storage/tombstones.h"

namespace nyvalo::engine::persist {

using storage::TableManifestFile;

namespace {

// Raises the deleted count of the first segment whose id range holds each id; every failure is
// ignored (the counts only steer compaction).
void count_deletions_in_manifest(const Path& root, std::string_view table, const std::vector<uint64_t>& added) {
  const Path path = TableManifestFile::path_for_table(root, table);
  if (!is_present(path)) return;
  auto manifest = TableManifestFile::load(path);
  if (!manifest) return;
  for (uint64_t id : added) {
    for (storage::SegmentMeta& meta : manifest->segment_meta) {
      if (meta.min_id <= id && id <= meta.max_id) {
        if (meta.deleted_count != std::numeric_limits<uint64_t>::max()) ++meta.deleted_count;
        break;
      }
    }
  }
  (void)manifest->save(path);
}

}  // namespace

std::string damaged_tombstones_text(const Path& path, std::string_view reason) {
  return base::format_text("{}: damaged deleted-id file ({}); removing it reads the table with no deletions",
                           path.string(), reason);
}

namespace {

// The ids as stored; damaged_tombstones_text when the file does not read.
Result<std::set<uint64_t>> read_stored_ids(const Path& root, std::string_view table) {
  NYVALO_TRY(check_table_name(table));
  const Path path = tombstones_path(root, table);
  auto ids = storage::tombstones::read(path);
  if (!ids) return Err(damaged_tombstones_text(path, ids.error().message));
  if (!*ids) return std::set<uint64_t>();
  return std::set<uint64_t>((*ids)->begin(), (*ids)->end());
}

}  // namespace

// The manifest is read only when there are ids and it is present.
Result<std::set<uint64_t>> read_tombstones(const Path& root, std::string_view table) {
  NYVALO_ASSIGN_OR_RETURN(std::set<uint64_t> ids, read_stored_ids(root, table));
  if (ids.empty()) return ids;
  const Path manifest_path = TableManifestFile::path_for_table(root, table);
  if (!is_present(manifest_path)) return ids;
  NYVALO_ASSIGN_OR_RETURN(const TableManifestFile manifest, TableManifestFile::load(manifest_path));
  NYVALO_TRY(check_tombstones_against_manifest(root, table, manifest, ids));
  return ids;
}

Status check_tombstones_against_manifest(const Path& root, std::string_view table, const TableManifestFile& manifest,
                                         const std::set<uint64_t>& ids) {
  if (ids.empty()) return {};  // no file: the way out of a damaged one is its removal
  const Path path = tombstones_path(root, table);
  // Manifests written before the largest assigned id was kept may have lost it with merged rows.
  const std::optional<uint64_t> largest = manifest.largest_known_id();
  if (manifest.max_assigned_id && (!largest || *ids.rbegin() > *largest)) {
    return Err(damaged_tombstones_text(
        path, largest ? base::format_text("id {} was never given: the table's ids end at {}", *ids.rbegin(), *largest)
                      : base::format_text("id {} was never given: the table has no ids", *ids.rbegin())));
  }
  // Each deletion was counted for the first segment whose range held its id; the file is saved
  // before the counts, so it may hold more ids than counted (a crash between), never fewer.
  std::vector<uint64_t> held(manifest.segment_meta.size(), 0);
  for (const uint64_t id : ids) {
    for (size_t i = 0; i < manifest.segment_meta.size(); ++i) {
      const storage::SegmentMeta& meta = manifest.segment_meta[i];
      if (meta.min_id <= id && id <= meta.max_id) {
        ++held[i];
        break;
      }
    }
  }
  for (size_t i = 0; i < manifest.segment_meta.size(); ++i) {
    const storage::SegmentMeta& meta = manifest.segment_meta[i];
    if (held[i] < meta.deleted_count) {
      return Err(damaged_tombstones_text(
          path, base::format_text("it holds {} deleted ids of {} where manifest.json records {}", held[i], meta.file,
                                  meta.deleted_count)));
    }
  }
  return {};
}

Result<std::set<uint64_t>> read_checked_tombstones(const Path& root, std::string_view table,
                                                   const TableManifestFile& manifest) {
  NYVALO_ASSIGN_OR_RETURN(std::set<uint64_t> ids, read_stored_ids(root, table));
  NYVALO_TRY(check_tombstones_against_manifest(root, table, manifest, ids));
  return ids;
}

Status save_tombstones(const Path& root, std::string_view table, const std::set<uint64_t>& ids) {
  NYVALO_TRY(check_table_name(table));
  const std::vector<uint64_t> sorted(ids.begin(), ids.end());
  return storage::tombstones::write(tombstones_path(root, table), sorted);
}

Result<uint64_t> add_tombstones(const Path& root, std::string_view table, std::span<const uint64_t> ids) {
  NYVALO_TRY(check_table_name(table));
  NYVALO_ASSIGN_OR_RETURN(std::set<uint64_t> current, read_tombstones(root, table));
  std::vector<uint64_t> added;
  for (uint64_t id : ids) {
    if (current.insert(id).second) added.push_back(id);
  }
  if (added.empty()) return uint64_t{0};
  NYVALO_TRY(save_tombstones(root, table, current));
  count_deletions_in_manifest(root, table, added);
  return static_cast<uint64_t>(added.size());
}

Result<uint64_t> prune_tombstones(const Path& root, std::string_view table,
                                  const std::function<Result<std::vector<uint64_t>>(std::span<const uint64_t>)>& held) {
  NYVALO_TRY(check_table_name(table));
  auto stored = storage::tombstones::read(tombstones_path(root, table));
  if (!stored || !*stored || (*stored)->empty()) return uint64_t{0};
  const std::vector<uint64_t>& ids = **stored;
  NYVALO_ASSIGN_OR_RETURN(const std::vector<uint64_t> kept, held(ids));
  const std::set<uint64_t> live(kept.begin(), kept.end());
  const std::set<uint64_t> all(ids.begin(), ids.end());
  if (live.size() == all.size()) return uint64_t{0};
  NYVALO_TRY(save_tombstones(root, table, live));
  return static_cast<uint64_t>(all.size() - live.size());
}

}  // namespace nyvalo::engine::persist
