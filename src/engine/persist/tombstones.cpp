/*
 * Reads, writes and counts a table's deleted ids. Reads go through read_under: under the manifest
 * when one is present, so the file is checked against it by storage::tombstones::read_checked,
 * else the file alone. add_tombstones merges new ids into the file, written with the manifest's
 * recorded checksum, then counts per segment with deleted_ids_held_by_segments and saves the
 * manifest with the new checksum and counts. prune_tombstones asks a caller-supplied function
 * which stored ids still have rows and rewrites the file with just those. Every public function
 * checks the table name first.
 */
#include "engine/persist/tombstones.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "storage/columnar/reader.h"
#include "storage/manifest.h"
#include "storage/table_paths.h"
#include "storage/tombstones.h"

namespace nyvalo::engine::persist {

using storage::TableManifestFile;

namespace {

// A missing manifest is nullopt; a present one that does not load returns its error.
Result<std::optional<TableManifestFile>> manifest_if_present(const Path& root, std::string_view table) {
  const Path path = TableManifestFile::path_for_table(root, table);
  if (!is_present(path)) return std::optional<TableManifestFile>();
  NYVALO_ASSIGN_OR_RETURN(TableManifestFile manifest, TableManifestFile::load(path));
  return std::optional<TableManifestFile>(std::move(manifest));
}

// The ids under the manifest when there is one, else as the file holds them.
Result<std::set<uint64_t>> read_under(const Path& root, std::string_view table,
                                      const std::optional<TableManifestFile>& manifest) {
  if (manifest) return read_checked_tombstones(root, table, *manifest);
  const Path path = tombstones_path(root, table);
  auto ids = storage::tombstones::read(path);
  // A file that does not read refuses with damaged_text instead of reading as empty, so deletions
  // are never lost to a damaged file.
  if (!ids) return Err(storage::tombstones::damaged_text(path, ids.error().message));
  // The read answers nullopt for a file that is not there, which is no deletions.
  if (!*ids) return std::set<uint64_t>();
  return std::set<uint64_t>((*ids)->begin(), (*ids)->end());
}

}  // namespace

Result<std::set<uint64_t>> read_tombstones(const Path& root, std::string_view table) {
  NYVALO_TRY(check_table_name(table));
  // A missing file answers early, without loading the manifest.
  if (!is_present(tombstones_path(root, table))) return std::set<uint64_t>();
  NYVALO_ASSIGN_OR_RETURN(const std::optional<TableManifestFile> manifest, manifest_if_present(root, table));
  return read_under(root, table, manifest);
}

Result<std::set<uint64_t>> read_checked_tombstones(const Path& root, std::string_view table,
                                                   const TableManifestFile& manifest) {
  NYVALO_TRY(check_table_name(table));
  NYVALO_ASSIGN_OR_RETURN(const std::vector<uint64_t> ids, storage::tombstones::read_checked(root, table, manifest));
  return std::set<uint64_t>(ids.begin(), ids.end());
}

Result<std::vector<uint64_t>> deleted_ids_held_by_segments(const Path& root, std::string_view table,
                                                           const TableManifestFile& manifest,
                                                           const std::set<uint64_t>& ids, IdsHeld ids_held) {
  // The sorted vector lets each segment's range be cut out by binary search.
  const std::vector<uint64_t> sorted(ids.begin(), ids.end());
  // For each segment the ids inside its range, and for each id how many ranges hold it.
  std::vector<std::pair<size_t, size_t>> spans(manifest.segment_meta.size(), {0, 0});
  std::vector<uint32_t> ranges_holding(sorted.size(), 0);
  for (size_t i = 0; i < manifest.segment_meta.size(); ++i) {
    const storage::SegmentMeta& meta = manifest.segment_meta[i];
    // A segment whose min_id is above its max_id has an empty range; its span stays {0, 0} and it
    // is skipped below.
    if (meta.min_id > meta.max_id) continue;
    const auto from = std::lower_bound(sorted.begin(), sorted.end(), meta.min_id);
    // With ids [3, 7, 12, 20] and a range 5..12, from is index 1 and to is index 3, so the span
    // {1, 3} covers ids 7 and 12.
    const auto to = std::upper_bound(from, sorted.end(), meta.max_id);
    spans[i] = {static_cast<size_t>(from - sorted.begin()), static_cast<size_t>(to - sorted.begin())};
    // ranges_holding[k] counts the segments whose ranges overlap at that id.
    for (size_t k = spans[i].first; k < spans[i].second; ++k) ++ranges_holding[k];
  }
  std::vector<uint64_t> held(manifest.segment_meta.size(), 0);
  const Path dir = TableManifestFile::segments_dir(root, table);
  for (size_t i = 0; i < manifest.segment_meta.size(); ++i) {
    const storage::SegmentMeta& meta = manifest.segment_meta[i];
    const auto [first, last] = spans[i];
    if (first == last) continue;
    // A dense segment needs no file read: min 100, max 199 and 100 rows means every id of the
    // range is a row. The row_count > 0 test keeps row_count - 1 from wrapping.
    if (meta.row_count > 0 && meta.row_count - 1 == meta.max_id - meta.min_id) {
      held[i] = last - first;  // every id of the range is a row
      continue;
    }
    std::unordered_set<uint64_t> wanted;
    for (size_t k = first; k < last; ++k) {
      // A known row inside only this segment's range can only be in this segment.
      if (ids_held == IdsHeld::kByTheTable && ranges_holding[k] == 1) {
        ++held[i];  // a row of the table, inside no other segment's range
      } else {
        // Ids that are not certain are checked against the file's id column below.
        wanted.insert(sorted[k]);
      }
    }
    if (wanted.empty()) continue;
    NYVALO_ASSIGN_OR_RETURN(const Path path, storage::segment_file_path(dir, meta.file));
    // A missing segment file holds none of the wanted ids, so they count nowhere.
    if (!is_present(path)) continue;
    storage::columnar::reader::RowProjection ids_only;
    // Only the id column is read, so text, embeddings and metadata are not decoded.
    ids_only.text = false;
    ids_only.embedding = false;
    ids_only.metadata = false;
    NYVALO_ASSIGN_OR_RETURN(const auto rows, storage::columnar::reader::read_segment_matching_ids(
                                                 path, wanted, storage::columnar::reader::IdBounds{meta.min_id, meta.max_id},
                                                 ids_only));
    std::unordered_set<uint64_t> found;
    // The set counts each id once even if the file repeats it.
    for (const auto& row : rows) found.insert(row.id);
    held[i] += found.size();
  }
  return held;
}

Status save_tombstones(const Path& root, std::string_view table, const std::set<uint64_t>& ids) {
  NYVALO_TRY(check_table_name(table));
  NYVALO_ASSIGN_OR_RETURN(const std::optional<TableManifestFile> manifest, manifest_if_present(root, table));
  const std::vector<uint64_t> sorted(ids.begin(), ids.end());
  // The manifest's checksum is passed as it is and the manifest is not saved, so the file must
  // follow what the manifest already records.
  NYVALO_TRY(storage::tombstones::write(tombstones_path(root, table), sorted,
                                        manifest ? manifest->deleted_ids_checksum : std::nullopt));
  return {};
}

Result<uint64_t> add_tombstones(const Path& root, std::string_view table, std::span<const uint64_t> ids) {
  NYVALO_TRY(check_table_name(table));
  NYVALO_ASSIGN_OR_RETURN(std::optional<TableManifestFile> manifest, manifest_if_present(root, table));
  // A refused file returns here, before anything is written, so earlier deletions are never
  // replaced by the new ids alone.
  NYVALO_ASSIGN_OR_RETURN(std::set<uint64_t> current, read_under(root, table, manifest));
  // Counts not counted by the holding segment (an older manifest), or left from a file since
  // removed, are counted again for every id.
  const bool recount = !manifest || !manifest->deleted_ids_checksum || current.empty();
  std::set<uint64_t> added;
  for (uint64_t id : ids) {
    // Ids already deleted, and ids repeated in the input, are added once or not at all.
    if (!current.contains(id)) added.insert(id);
  }
  // With nothing new, neither the file nor the manifest is touched.
  if (added.empty()) return uint64_t{0};
  current.insert(added.begin(), added.end());
  const std::vector<uint64_t> sorted(current.begin(), current.end());
  NYVALO_ASSIGN_OR_RETURN(const std::optional<uint64_t> written,
                          storage::tombstones::write(tombstones_path(root, table), sorted,
                                                     manifest ? manifest->deleted_ids_checksum : std::nullopt));
  // Without a manifest there are no segment counts to update.
  if (!manifest) return static_cast<uint64_t>(added.size());
  // The new ids are rows the table holds (DELETE found them); the file's older ids may include
  // ids whose rows a merge dropped before the file was rewritten.
  Result<std::vector<uint64_t>> held =
      recount ? deleted_ids_held_by_segments(root, table, *manifest, current, IdsHeld::kMaybeNot)
              : deleted_ids_held_by_segments(root, table, *manifest, added, IdsHeld::kByTheTable);
  // When counting fails, the file is already written and the manifest keeps its old checksum and
  // counts; the call still reports the ids added.
  if (held) {
    for (size_t i = 0; i < held->size(); ++i) {
      storage::SegmentMeta& meta = manifest->segment_meta[i];
      // A recount replaces the count; otherwise the count grows, so 5 deleted plus 2 newly held
      // makes 7.
      meta.deleted_count = recount ? (*held)[i] : meta.deleted_count + (*held)[i];
    }
    // The manifest now records the checksum of the file just written.
    manifest->deleted_ids_checksum = written;
    (void)manifest->save(TableManifestFile::path_for_table(root, table));
  }
  return static_cast<uint64_t>(added.size());
}

Result<uint64_t> prune_tombstones(const Path& root, std::string_view table,
                                  const std::function<Result<std::vector<uint64_t>>(std::span<const uint64_t>)>& held) {
  NYVALO_TRY(check_table_name(table));
  NYVALO_ASSIGN_OR_RETURN(const std::optional<TableManifestFile> manifest, manifest_if_present(root, table));
  auto stored = read_under(root, table, manifest);
  // A refused or empty file is left as it is and answers 0.
  if (!stored || stored->empty()) return uint64_t{0};
  const std::vector<uint64_t> ids(stored->begin(), stored->end());
  NYVALO_ASSIGN_OR_RETURN(const std::vector<uint64_t> kept, held(ids));
  const std::set<uint64_t> live(kept.begin(), kept.end());
  // When every stored id is still held, the file is not rewritten.
  if (live.size() == ids.size()) return uint64_t{0};
  // save_tombstones reloads the manifest and writes under its unchanged checksum.
  NYVALO_TRY(save_tombstones(root, table, live));
  // With 10 stored and 7 still held, this answers 3.
  return static_cast<uint64_t>(ids.size() - live.size());
}

}  // namespace nyvalo::engine::persist
