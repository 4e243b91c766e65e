// Ingest through the engine handle: documents get ids that no row of the table has had, enter the
// corpus and are flushed as one segment, or, in bulk-ingest mode and for tables kept in segments
// only, go straight to a segment on disk.
#include <algorithm>
#include <limits>
#include <numeric>
#include <utility>

#include "base/text_format.h"
#include "engine/dag_runner.h"
#include "engine/persist/flush.h"
#include "engine/persist/reads.h"
#include "engine/persist/table_settings.h"
#include "storage/columnar/declared_columns.h"

namespace nyvalo::engine {

namespace {

constexpr uint64_t kNoMoreIds = std::numeric_limits<uint64_t>::max();

// One past the largest id the manifest records for a segment (entries and id ranges); 0 without
// segments. Saturates at 2^64-1.
uint64_t next_id_after_segments(const storage::TableManifestFile& manifest) {
  uint64_t next = 0;
  auto take = [&](uint64_t max_id) { next = std::max(next, max_id == kNoMoreIds ? kNoMoreIds : max_id + 1); };
  for (const storage::SegmentMeta& meta : manifest.segment_meta) take(meta.max_id);
  for (const storage::SegmentIdRange& range : manifest.segment_id_ranges) take(range.max_id);
  return next;
}

// Whether the manifest lists a segment whose ids start at `first`: the flush that wrote the ids
// from `first` on was committed.
bool segment_starts_at(const storage::TableManifestFile& manifest, uint64_t first) {
  return std::any_of(manifest.segment_meta.begin(), manifest.segment_meta.end(),
                     [&](const storage::SegmentMeta& meta) { return meta.row_count > 0 && meta.min_id == first; });
}

}  // namespace

Result<uint64_t> DagRunner::next_document_id(std::string_view table) {
  uint64_t next = corpus().next_id(table);
  if (auto it = bulk_next_ids.find(table); it != bulk_next_ids.end()) next = std::max(next, it->second);
  auto floor = id_floors.find(table);
  if (floor == id_floors.end() && db_path) {
    NYVALO_ASSIGN_OR_RETURN(const auto manifest, persist::load_manifest_if_present(*db_path, table));
    floor = id_floors.emplace(std::string(table), manifest ? next_id_after_segments(*manifest) : 0).first;
  }
  if (floor != id_floors.end()) next = std::max(next, floor->second);
  return next;
}

void DagRunner::raise_id_floor(std::string_view table, uint64_t next) {
  if (auto it = id_floors.find(table); it != id_floors.end()) {
    it->second = std::max(it->second, next);
  } else {
    id_floors.emplace(std::string(table), next);
  }
}

Status DagRunner::check_vector_lengths(std::string_view table, std::span<const index::IngestDoc> docs) const {
  NYVALO_TRY(check_vector_lengths(table, docs, [](const index::IngestDoc& doc) -> const auto& { return doc.vector; }));
  return {};
}

Status DagRunner::canonicalize_documents(std::string_view table, std::span<index::IngestDoc> docs) const {
  if (!db_path || docs.empty()) return {};
  NYVALO_TRY(persist::check_table_name(table));
  const storage::columnar::DeclaredColumns declared(persist::table_column_types_ordered(*db_path, table));
  if (declared.empty()) return {};
  for (index::IngestDoc& doc : docs) {
    for (auto& [key, value] : doc.metadata) {
      NYVALO_ASSIGN_OR_RETURN(std::optional<std::string> canonical, declared.canonical(key, value));
      if (canonical && *canonical != value) value = *std::move(canonical);
    }
  }
  return {};
}

Result<uint64_t> DagRunner::add_documents(std::string_view table, std::vector<index::IngestDoc> docs) {
  NYVALO_TRY(prepare_table_write(table));
  if (docs.empty()) return uint64_t{0};
  NYVALO_ASSIGN_OR_RETURN(const std::optional<size_t> dim,
                          check_vector_lengths(table, docs, [](const index::IngestDoc& doc) -> const auto& {
                            return doc.vector;
                          }));
  corpus().ensure_table(table);
  const bool bulk = bulk_tables.contains(table);
  const index::IngestFlags flags = bulk ? index::IngestFlags::all() : index::IngestFlags{};
  NYVALO_ASSIGN_OR_RETURN(const uint64_t first, next_document_id(table));
  const uint64_t count = docs.size();
  if (count > kNoMoreIds - first) return Err(base::format_text(kIdsExhausted, table));

  // Bulk mode, and tables kept in segments only, write straight to a new segment.
  bool disk_only = db_path && bulk;
  if (db_path && !bulk) {
    NYVALO_ASSIGN_OR_RETURN(const bool kept_in_segments, persist::table_kept_in_segments(root(), table));
    disk_only = kept_in_segments;
  }
  if (disk_only) {
    NYVALO_ASSIGN_OR_RETURN(const uint64_t written,
                            persist::flush_ingest_batch_disk_only(*db_path, table, first, std::move(docs), flags));
    const uint64_t next = first + written;
    if (auto it = bulk_next_ids.find(table); it != bulk_next_ids.end()) it->second = std::max(it->second, next);
    if (bulk) {
      bulk_ids[std::string(table)].insert_run(first, written);
      if (dim) bulk_vector_dims.insert_or_assign(std::string(table), *dim);
    }
    raise_id_floor(table, next);
    return written;
  }

  const uint32_t shards = segment_parallelism(table);
  corpus().reserve_next_id(table, first);
  const uint64_t since = corpus().next_id(table);
  const uint64_t added = corpus().add_documents(table, std::move(docs), shards, flags);
  if (added == 0) return Err(base::format_text(kIdsExhausted, table));
  raise_id_floor(table, since + added);
  if (!db_path) return added;

  const Status flushed = persist::flush_new_docs(*db_path, table, corpus(), since, shards, &caches, flags);
  if (!flushed) {
    // Documents whose segment never reached the manifest would be searchable now and gone after
    // a reopen: they leave memory again. After the commit (table-level files, compaction) they
    // are on disk and stay.
    const auto manifest = persist::load_manifest_if_present(*db_path, table);
    const bool committed = manifest && *manifest && segment_starts_at(**manifest, since);
    if (!committed) {
      std::vector<uint64_t> ids(added);
      std::iota(ids.begin(), ids.end(), since);
      corpus().remove_documents(table, ids);
    }
    return std::unexpected(flushed.error());
  }
  return added;
}

}  // namespace nyvalo::engine
