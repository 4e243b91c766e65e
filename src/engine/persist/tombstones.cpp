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

Result<std::set<uint64_t>> read_tombstones(const Path& root, std::string_view table) {
  NYVALO_TRY(check_table_name(table));
  const Path path = tombstones_path(root, table);
  auto ids = storage::tombstones::read(path);
  if (!ids) return Err(ErrorKind::kDamaged, damaged_tombstones_text(path, ids.error().message));
  if (!*ids) return std::set<uint64_t>();
  return std::set<uint64_t>((*ids)->begin(), (*ids)->end());
}

Status save_tombstones(const Path& root, std::string_view table, const std::set<uint64_t>& ids) {
  NYVALO_TRY(check_table_name(table));
  const std::vector<uint64_t> sorted(ids.begin(), ids.end());
  return storage::tombstones::write(tombstones_path(root, table), sorted);
}

Result<uint64_t> add_tombstones(const Path& root, std::string_view table, std::span<const uint64_t> ids) {
  NYVALO_TRY(check_table_name(table));
  const Path path = tombstones_path(root, table);
  auto stored = storage::tombstones::read(path);
  if (!stored) return Err(ErrorKind::kDamaged, damaged_tombstones_text(path, stored.error().message));
  std::set<uint64_t> current;
  if (*stored) current.insert((*stored)->begin(), (*stored)->end());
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
