// Bulk ingest through the engine handle: the per-table mode in which documents and Arrow record
// batches go straight to new segments, and the index build that ends it (or resumes it after an
// interruption).
#include <algorithm>
#include <limits>
#include <memory>
#include <set>
#include <span>
#include <unordered_set>
#include <vector>

#include <arrow/array.h>
#include <arrow/record_batch.h>

#include "base/text_format.h"
#include "engine/dag_runner.h"
#include "engine/persist/arrow_batch.h"
#include "engine/index_build/build_status.h"
#include "engine/index_build/segment_vector_file.h"
#include "engine/index_build/segments_graph.h"
#include "engine/index_build/table_indexes.h"
#include "engine/persist/bulk_finalize.h"
#include "engine/persist/compaction_hook.h"
#include "engine/persist/flush.h"
#include "engine/persist/reads.h"
#include "engine/persist/table_settings.h"
#include "storage/columnar/reader.h"
#include "storage/manifest.h"
#include "storage/table_paths.h"

namespace nyvalo::engine {

namespace {

constexpr uint64_t kNoMoreIds = std::numeric_limits<uint64_t>::max();

}  // namespace

Status DagRunner::begin_bulk_ingest(std::string_view table) {
  NYVALO_TRY(prepare_table_write(table));
  corpus().ensure_table(table);
  NYVALO_ASSIGN_OR_RETURN(const uint64_t next, next_document_id(table));
  std::optional<BulkIngestState>& bulk = tables_.at(table).bulk;
  // A second begin during the mode never lowers the next id (next already covers it).
  if (bulk) {
    bulk->next_id = std::max(bulk->next_id, next);
  } else {
    bulk.emplace();
    bulk->next_id = next;
  }
  if (db_path) {
    // From here on the table's dense search reads its segments' vector files: the segments its
    // adds flushed without them get them first.
    NYVALO_TRY(persist::complete_segment_vector_files(*db_path, table));
    // The mode's writes are held to the length of the vectors the table has, wherever they are
    // kept (a table kept in segments holds none in memory).
    if (!bulk->vector_dim && !vector_dim(table)) {
      NYVALO_ASSIGN_OR_RETURN(bulk->vector_dim, persist::stored_vector_length(*db_path, table, &caches));
    }
    // The table's route knows only the segments it was built over, not those the mode writes: it
    // goes until the finish builds it again, so that an ingest left open is searched through every
    // segment's lexicon.
    NYVALO_TRY(persist::drop_bm25_route(*db_path, table, &caches));
    (void)index_build_status::clear_index_build_status(*db_path, table);
    (void)persist::mark_table_segment_only(*db_path, table);
  }
  return {};
}

bool DagRunner::bulk_ingest_active(std::string_view table) const {
  const TableState* state = tables_.find(table);
  return state != nullptr && state->bulk.has_value();
}

std::optional<size_t> DagRunner::bulk_vector_dim(std::string_view table) const {
  const TableState* state = tables_.find(table);
  return state != nullptr && state->bulk ? state->bulk->vector_dim : std::nullopt;
}

void DagRunner::end_bulk_mode(std::string_view table) {
  TableState* state = tables_.find(table);
  if (state == nullptr || !state->bulk) return;
  const uint64_t next = state->bulk->next_id;
  state->bulk.reset();
  raise_id_floor(table, next);
}

Status DagRunner::check_record_batch_values(std::string_view table, const arrow::RecordBatch& batch) const {
  if (!db_path || batch.num_rows() == 0) return {};
  NYVALO_TRY(persist::check_table_name(table));
  const storage::columnar::DeclaredColumns declared(persist::table_column_types_ordered(*db_path, table));
  return arrow_batch::check_declared_values(batch, declared);
}

Result<uint64_t> DagRunner::ingest_record_batch(std::string_view table, const arrow::RecordBatch& batch) {
  const std::shared_ptr<arrow::RecordBatch> held(std::shared_ptr<arrow::RecordBatch>{}, const_cast<arrow::RecordBatch*>(&batch));
  Result<uint64_t> written = ingest_record_batches(table, std::span(&held, 1));
  if (!written) return Err(std::move(written).error().message);
  return *written;
}

Result<uint64_t> DagRunner::ingest_record_batches(std::string_view table,
                                                   std::span<const std::shared_ptr<arrow::RecordBatch>> batches) {
  NYVALO_TRY(prepare_table_write(table));
  const bool any_rows = std::any_of(batches.begin(), batches.end(), [](const auto& b) { return b && b->num_rows() > 0; });
  if (!any_rows) return uint64_t{0};
  corpus().ensure_table(table);
  if (!db_path) return Err("ingest_record_batch requires a local on-disk database");
  if (!bulk_ingest_active(table)) return Err("ingest_record_batch requires bulk ingest mode");
  // Every batch of the call is checked before the first is written: a refusal writes nothing.
  for (const auto& batch : batches) {
    if (!batch) continue;
    if (Status values = check_record_batch_values(table, *batch); !values) {
      return Err(ErrorKind::kInvalidValue, std::move(values).error().message);
    }
  }
  NYVALO_ASSIGN_OR_RETURN(const uint64_t first, next_document_id(table));
  if (first == kNoMoreIds) return Err(base::format_text(kIdsExhausted, table));
  NYVALO_ASSIGN_OR_RETURN(const std::vector<uint64_t> firsts, plan_record_batches(table, batches, first));
  // The call writes all its batches or none: a failure (a full disk) takes the segments of its
  // earlier batches back out and the mode forgets their ids, so a retry neither duplicates rows nor
  // is refused for them.
  const BulkIngestState before = *tables_.find(table)->bulk;
  std::vector<std::string> segments;
  uint64_t total = 0;
  for (size_t i = 0; i < batches.size(); ++i) {
    if (!batches[i] || batches[i]->num_rows() == 0) continue;
    Result<uint64_t> written = write_record_batch(table, *batches[i], firsts[i], segments);
    if (!written) {
      if (Status removed = persist::remove_written_segments(*db_path, table, segments, true); !removed) {
        return Err(base::format_text("{} (the batches written before it stay: {})", written.error(), removed.error()));
      }
      *tables_.find(table)->bulk = before;
      return Err(std::move(written).error());
    }
    total += *written;
  }
  return total;
}

Result<std::vector<uint64_t>> DagRunner::plan_record_batches(
    std::string_view table, std::span<const std::shared_ptr<arrow::RecordBatch>> batches, uint64_t first) {
  std::optional<size_t> dim = vector_dim(table);
  if (!dim) dim = bulk_vector_dim(table);
  std::vector<uint64_t> firsts;
  firsts.reserve(batches.size());
  std::vector<uint64_t> ids;
  uint64_t running = first;
  for (const auto& batch : batches) {
    firsts.push_back(running);
    if (!batch || batch->num_rows() == 0) continue;
    Result<arrow_batch::BatchPlan> plan = arrow_batch::plan_record_batch(*batch, running);
    if (!plan) return Err(ErrorKind::kInvalidInput, std::move(plan).error().message);
    for (size_t k = 0; k < plan->vector_lengths.size(); ++k) {
      const size_t length = plan->vector_lengths[k];
      if (length == 0) continue;
      if (!dim) dim = length;
      if (length != *dim) {
        return Err(ErrorKind::kInvalidInput,
                    base::format_text("vector of document {} has length {}, the table's vectors have length {}", k,
                                      length, *dim));
      }
    }
    ids.insert(ids.end(), plan->ids.begin(), plan->ids.end());
    running = std::max(running, plan->next_id);
  }
  if (Status fresh = check_ids_not_held(table, std::move(ids)); !fresh) {
    return Err(ErrorKind::kInvalidInput, std::move(fresh).error().message);
  }
  return firsts;
}

Status DagRunner::check_ids_not_held(std::string_view table, std::vector<uint64_t> ids) {
  if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
  // The smallest id that repeats: within the call, among this bulk mode's writes, among the
  // table's deleted ids (a row given one would stay hidden) or in a stored segment.
  std::optional<uint64_t> repeated;
  auto note = [&](uint64_t id) {
    if (!repeated || id < *repeated) repeated = id;
  };
  if (const auto twice = std::adjacent_find(ids.begin(), ids.end()); twice != ids.end()) note(*twice);
  if (const TableState* state = tables_.find(table); state && state->bulk) {
    if (const auto held = state->bulk->written_ids.first_held(ids)) note(*held);
  }
  NYVALO_ASSIGN_OR_RETURN(const std::set<uint64_t>* deleted_set, deleted_ids(table));
  const std::set<uint64_t>& deleted = *deleted_set;
  for (const uint64_t id : ids) {
    if (repeated && id >= *repeated) break;
    if (deleted.contains(id)) {
      note(id);
      break;
    }
  }
  NYVALO_ASSIGN_OR_RETURN(const auto manifest, persist::load_manifest_if_present(*db_path, table));
  if (manifest) {
    const persist::Path segments_dir = storage::TableManifestFile::segments_dir(*db_path, table);
    for (const std::string& file : manifest->segments) {
      // The ids of the call inside the segment's id range (all of them when it has none) are
      // looked up in its id column.
      uint64_t low = 0;
      uint64_t high = kNoMoreIds;
      for (const storage::SegmentIdRange& range : manifest->segment_id_ranges) {
        if (range.file == file) {
          low = range.min_id;
          high = range.max_id;
        }
      }
      if (repeated) high = std::min(high, *repeated);
      const auto begin = std::lower_bound(ids.begin(), ids.end(), low);
      const auto end = std::upper_bound(begin, ids.end(), high);
      if (begin == end) continue;
      const std::unordered_set<uint64_t> wanted(begin, end);
      NYVALO_ASSIGN_OR_RETURN(const persist::Path path, storage::segment_file_path(segments_dir, file));
      storage::columnar::reader::RowProjection ids_only;
      ids_only.text = false;
      ids_only.embedding = false;
      ids_only.metadata = false;
      NYVALO_ASSIGN_OR_RETURN(const auto rows,
                              storage::columnar::reader::read_segment_matching_ids(path, wanted, std::nullopt, ids_only));
      for (const auto& row : rows) note(row.id);
    }
  }
  if (repeated) return Err(base::format_text("Arrow batch repeats id {}", *repeated));
  return {};
}

Result<uint64_t> DagRunner::write_record_batch(std::string_view table, const arrow::RecordBatch& batch,
                                               uint64_t first, std::vector<std::string>& segments) {
  std::vector<uint64_t> ids;
  std::optional<size_t> dim;
  auto admit = [&](std::span<const storage::columnar::ColumnarDoc> rows) -> Status {
    ids.resize(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) ids[i] = rows[i].id;
    for (const auto& row : rows) {
      if (row.embedding && !row.embedding->empty()) {
        dim = row.embedding->size();
        break;
      }
    }
    return {};
  };
  NYVALO_ASSIGN_OR_RETURN(const persist::ArrowFlushResult written,
                          persist::flush_arrow_batch_disk_only(*db_path, table, first, batch,
                                                               persist::bulk_write_flags(), admit, /*validated=*/true));
  if (written.written == 0) return uint64_t{0};
  segments.push_back(written.segment);
  // Ids from the batch's own "id" column may run past the ones given from `first` on.
  const uint64_t given = written.written > kNoMoreIds - first ? kNoMoreIds : first + written.written;
  const uint64_t after_largest = written.largest_id == kNoMoreIds ? kNoMoreIds : written.largest_id + 1;
  const uint64_t next = std::max(given, after_largest);
  BulkIngestState& bulk = *tables_.find(table)->bulk;
  bulk.written_ids.insert(ids);
  if (dim) bulk.vector_dim = dim;
  bulk.next_id = std::max(bulk.next_id, next);
  raise_id_floor(table, next);
  return written.written;
}

Status DagRunner::finish_bulk_ingest(std::string_view table, bool compact) {
  NYVALO_TRY(prepare_table_write(table));
  if (!bulk_ingest_active(table)) return Err(base::format_text("table {} is not in bulk ingest mode", table));
  if (!db_path) {
    end_bulk_mode(table);  // an in-memory table cannot be finished: the mode ends all the same
    return Err("finish_bulk_ingest requires a local on-disk database");
  }
  // The mode ends only once the build (and the compaction asked for) succeeded: a failure (a full
  // disk) leaves the table in bulk mode, so that finishing it again retries the build.
  NYVALO_TRY(finish_bulk_build(table, compact));
  end_bulk_mode(table);
  return {};
}

Status DagRunner::finish_bulk_build(std::string_view table, bool compact) {
  NYVALO_ASSIGN_OR_RETURN(const auto mode, persist::table_index_mode(*db_path, table, &caches));
  const bool reload_texts = mode == storage::manifest::IndexMode::merged;
  NYVALO_TRY(persist::finalize_bulk_table_indexes(*db_path, table, corpus(), segment_parallelism(table), &caches,
                                                  reload_texts));
  if (compact) NYVALO_TRY(compact_after_bulk(table));
  return build_bulk_segments_graph(table, mode);
}

Status DagRunner::build_bulk_segments_graph(std::string_view table, storage::manifest::IndexMode mode) {
  // A table kept in segments walks one graph over its segments' vectors, as a merged table walks
  // its table graph; the graph is built last, over the segments the finish leaves.
  if (mode != storage::manifest::IndexMode::segment_only) return {};
  return persist::build_segments_graph(*db_path, table, &caches);
}

Status DagRunner::compact_after_bulk(std::string_view table) {
  // Forced passes until nothing merges, then passes with lowered thresholds until one segment is
  // left or nothing merges. Each loop is bounded by the segment count it started from, plus one.
  storage::CompactPolicy policy = storage::CompactPolicy::from_env();
  NYVALO_ASSIGN_OR_RETURN(const auto manifest, persist::load_manifest_if_present(*db_path, table));
  const uint64_t bound = (manifest ? manifest->segments.size() : 0) + 1;
  for (uint64_t pass = 0; pass < bound; ++pass) {
    NYVALO_ASSIGN_OR_RETURN(const storage::CompactReport report, compact_with_policy(table, policy, storage::CompactMode::Forced));
    if (report.merges == 0) break;
  }
  policy.min_merge = 2;
  policy.set_every_tier_threshold(2);
  for (uint64_t pass = 0; pass < bound; ++pass) {
    NYVALO_ASSIGN_OR_RETURN(const storage::CompactReport report, compact_with_policy(table, policy, storage::CompactMode::Forced));
    if (report.merges == 0 || report.segments_after <= 1) break;
  }
  return {};
}

Status DagRunner::resume_index_build(std::string_view table, bool compact) {
  NYVALO_TRY(prepare_table_write(table));
  if (!db_path) return Err("resume_index_build requires a local on-disk database");
  const uint32_t workers = segment_parallelism(table);
  NYVALO_ASSIGN_OR_RETURN(const auto mode, persist::table_index_mode(*db_path, table, &caches));
  const bool reload_texts = mode == storage::manifest::IndexMode::merged;
  // Bulk state (mode and next id) is left alone: a resume during the mode keeps its ids.
  NYVALO_TRY(persist::finalize_bulk_table_indexes(*db_path, table, corpus(), workers, &caches, reload_texts));
  if (compact) NYVALO_TRY(persist::maybe_compact_after_flush(*db_path, table, corpus(), &caches));
  return build_bulk_segments_graph(table, mode);
}

}  // namespace nyvalo::engine
