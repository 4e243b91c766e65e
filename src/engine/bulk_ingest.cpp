// Bulk ingest through the engine handle: the per-table mode in which documents and Arrow record
// batches go straight to new segments, and the index build that ends it (or resumes it after an
// interruption).
#include <algorithm>
#include <limits>
#include <memory>

#include <arrow/array.h>
#include <arrow/record_batch.h>

#include "base/text_format.h"
#include "engine/dag_runner.h"
#include "engine/persist/arrow_batch.h"
#include "engine/index_build/build_status.h"
#include "engine/persist/bulk_finalize.h"
#include "engine/persist/compaction_hook.h"
#include "engine/persist/flush.h"
#include "engine/persist/reads.h"
#include "engine/persist/table_settings.h"

namespace nyvalo::engine {

namespace {

constexpr uint64_t kNoMoreIds = std::numeric_limits<uint64_t>::max();

// Whether the batch may give a row a vector: a vector column ("embedding", else "vector") with a
// value in it. Empty lists count, so the answer errs towards yes.
bool batch_may_hold_vectors(const arrow::RecordBatch& batch) {
  std::shared_ptr<arrow::Array> column = batch.GetColumnByName("embedding");
  if (column == nullptr) column = batch.GetColumnByName("vector");
  return column != nullptr && column->null_count() < column->length();
}

// The flush settings of one bulk batch: segments only, except that a batch whose rows hold no
// vector gets its BM25 and lexicon files from the rows in memory while its Parquet file is written,
// so the index build finds them current and neither reads nor tokenizes the texts again (a
// segment with vectors is read back whole by the build anyway, for its vector files).
index::IngestFlags bulk_flush_flags(const arrow::RecordBatch& batch) {
  index::IngestFlags flags = index::IngestFlags::all();
  if (!batch_may_hold_vectors(batch)) flags.skip_bm25 = false;
  return flags;
}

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
  NYVALO_TRY(prepare_table_write(table));
  if (batch.num_rows() == 0) return uint64_t{0};
  corpus().ensure_table(table);
  if (!db_path) return Err("ingest_record_batch requires a local on-disk database");
  if (!bulk_ingest_active(table)) return Err("ingest_record_batch requires bulk ingest mode");
  NYVALO_ASSIGN_OR_RETURN(const uint64_t first, next_document_id(table));
  if (first == kNoMoreIds) return Err(base::format_text(kIdsExhausted, table));
  // A repeated id would leave one row hidden behind another: refused with the batch's own text.
  const IdRanges& written_ids = tables_.find(table)->bulk->written_ids;
  std::vector<uint64_t> ids;
  std::optional<size_t> dim;
  auto admit = [&](std::span<const storage::columnar::ColumnarDoc> rows) -> Status {
    ids.resize(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) ids[i] = rows[i].id;
    if (const auto held = written_ids.first_held(ids)) return Err(base::format_text("Arrow batch repeats id {}", *held));
    NYVALO_ASSIGN_OR_RETURN(dim, check_vector_lengths(table, rows, [](const storage::columnar::ColumnarDoc& row)
                                                                       -> const auto& { return row.embedding; }));
    return {};
  };
  NYVALO_ASSIGN_OR_RETURN(const persist::ArrowFlushResult written,
                          persist::flush_arrow_batch_disk_only(*db_path, table, first, batch,
                                                               bulk_flush_flags(batch), admit));
  if (written.written == 0) return uint64_t{0};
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
  NYVALO_ASSIGN_OR_RETURN(const auto mode, persist::table_index_mode(*db_path, table));
  const bool reload_texts = mode == storage::manifest::IndexMode::merged;
  NYVALO_TRY(persist::finalize_bulk_table_indexes(*db_path, table, corpus(), segment_parallelism(table), &caches,
                                                  reload_texts));
  if (!compact) return {};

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
  policy.tier_threshold = 2;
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
  NYVALO_ASSIGN_OR_RETURN(const auto mode, persist::table_index_mode(*db_path, table));
  const bool reload_texts = mode == storage::manifest::IndexMode::merged;
  // Bulk state (mode and next id) is left alone: a resume during the mode keeps its ids.
  NYVALO_TRY(persist::finalize_bulk_table_indexes(*db_path, table, corpus(), workers, &caches, reload_texts));
  if (compact) NYVALO_TRY(persist::maybe_compact_after_flush(*db_path, table, corpus(), &caches));
  return {};
}

}  // namespace nyvalo::engine
