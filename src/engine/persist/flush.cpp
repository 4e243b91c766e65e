/*
 * Writes a batch of rows as one new Parquet segment of a table and commits it by listing it in the
 * manifest. It can then offer a compaction and rewrite the table-level index files.
 * flush_batch_with_opts is the core. It picks an unused segment name and sorts the rows by id. It
 * writes the segment while the per-segment BM25 and vector snapshots are built on other tasks,
 * then saves them, appends a flush-log record and saves the manifest. A failure before that save
 * removes the written files. flush_new_docs, finish_flush and finish_table_files carry the
 * in-memory path on to compaction and table files; write_add_segment does the same beside an add,
 * and the disk-only helpers only convert input and write the segment.
 */
#include "engine/persist/flush.h"

#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

#include "base/clock.h"
#include "base/file_io.h"
#include "base/text_format.h"
#include "engine/persist/arrow_batch.h"
#include "engine/index_build/build_settings.h"
#include "engine/persist/compaction_hook.h"
#include "engine/index_build/index_files.h"
#include "engine/index_build/ingest_pool.h"
#include "engine/persist/reads.h"
#include "engine/index_build/segment_rebuild.h"
#include "engine/index_build/table_indexes.h"
#include "engine/index_build/vector_snapshots.h"
#include "index/sparse/bm25_batch.h"
#include "engine/index_build/segment_bm25_build.h"
#include "storage/columnar/writer.h"
#include "storage/compaction_policy.h"
#include "storage/crash_point.h"
#include "storage/manifest.h"
#include "storage/segment_identity.h"
#include "storage/table_paths.h"
#include "storage/wal.h"

namespace nyvalo::engine::persist {

using storage::SegmentMeta;
using storage::TableManifestFile;
namespace dense = index::dense;

namespace {

// The manifest a flush starts from: the file's, or the empty one only when stat says the file is
// not there (any other stat failure is returned, never answered by a new manifest).
Result<TableManifestFile> manifest_for_flush(const Path& manifest_path) {
  NYVALO_ASSIGN_OR_RETURN(const bool exists, base::path_exists(manifest_path));
  // A default manifest starts a new table; the flush's manifest.save later writes its file.
  if (!exists) return TableManifestFile{};
  return TableManifestFile::load(manifest_path);
}

// The next segment name: above every numbered name the manifest lists, the flush log records or
// the segments folder holds, so no flush ever takes the number of a file already written (one a
// failed flush left, or one a lost manifest no longer lists). The log's records grow in number,
// so its last record stands for all of them (a bulk ingest's log grows with every batch).
Result<std::string> next_flush_segment_name(const Path& root, std::string_view table,
                                            const TableManifestFile& manifest) {
  NYVALO_ASSIGN_OR_RETURN(const std::optional<storage::wal::WalFlushRecord> last,
                          storage::wal::read_last_flush(root, table));
  // A copy, so picking a name leaves the manifest unchanged.
  std::vector<std::string> names = manifest.segments;
  if (last) names.push_back(last->segment);
  return storage::compaction::next_free_segment_name(TableManifestFile::segments_dir(root, table), names);
}

// The per-segment index files of one batch, built while the Parquet file is written.
struct SegmentSidecars {
  // bm25 holds a Result so that a failure inside its task is carried out of the task group and
  // returned by save_sidecars.
  std::optional<Result<index::sparse::Bm25BatchImages>> bm25;
  std::optional<dense::VectorSnapshot> vectors;
  std::optional<dense::QuantVectorSnapshot> quant;
  std::optional<dense::TurboQuantSnapshot> turboquant;
};

// `raw_and_quant` false leaves out the raw and 8-bit vector files (FlushVectorFiles::kLeftToMerge).
SegmentSidecars build_sidecars(std::span<const ColumnarDoc> docs, index::IngestFlags flags, bool raw_and_quant,
                               const index::sparse::batch::TokenizedBatch* tokenized) {
  SegmentSidecars out;
  // With both BM25 and graphs wanted, the BM25, raw and 8-bit snapshots run as separate tasks
  // while the TurboQuant snapshot is built on the calling thread. group.wait joins them before
  // `out` is returned.
  if (!flags.skip_bm25 && !flags.defer_graphs) {
    tbb::task_group group;
    group.run([&] { out.bm25 = bm25_images_from_documents(docs, tokenized); });
    if (raw_and_quant) {
      group.run([&] { out.vectors = snapshot_for_columnar_vectors(docs); });
      group.run([&] { out.quant = snapshot_for_columnar_quant(docs); });
    }
    if (const auto tq = turboquant_config()) {
      out.turboquant = snapshot_for_columnar_turboquant(docs, tq->mode, tq->bits);
    }
    group.wait();
    return out;
  }
  // Otherwise the wanted parts run one after another. skip_bm25 drops the BM25 images, and
  // defer_graphs drops every vector snapshot, TurboQuant included.
  if (!flags.skip_bm25) out.bm25 = bm25_images_from_documents(docs, tokenized);
  if (!flags.defer_graphs) {
    if (raw_and_quant) {
      out.vectors = snapshot_for_columnar_vectors(docs);
      out.quant = snapshot_for_columnar_quant(docs);
    }
    if (const auto tq = turboquant_config()) {
      out.turboquant = snapshot_for_columnar_turboquant(docs, tq->mode, tq->bits);
    }
  }
  return out;
}

Status save_sidecars(const Path& root, std::string_view table, std::string_view segment,
                     const SegmentSidecars& sidecars) {
  // A failed BM25 build fails the save here, before any vector file is written. Absent snapshots
  // are simply not saved.
  if (sidecars.bm25) {
    NYVALO_TRY(*sidecars.bm25);
    NYVALO_TRY(save_segment_bm25_images(root, table, segment, **sidecars.bm25));
  }
  if (sidecars.vectors) NYVALO_TRY(save_segment_vector_sidecar(root, table, segment, *sidecars.vectors));
  if (sidecars.quant) NYVALO_TRY(save_segment_quant_sidecar(root, table, segment, *sidecars.quant));
  if (sidecars.turboquant) NYVALO_TRY(save_segment_turboquant_sidecar(root, table, segment, *sidecars.turboquant));
  return {};
}

}  // namespace

// An empty vector counts as no vector, so the row's embedding stays unset.
ColumnarDoc ingest_to_columnar(uint64_t id, const index::IngestDoc& doc) {
  ColumnarDoc row;
  row.id = id;
  row.text = doc.text;
  row.metadata.reserve(doc.metadata.size());
  for (const auto& [key, value] : doc.metadata) row.metadata.emplace(key, value);
  if (doc.vector && !doc.vector->empty()) row.embedding = *doc.vector;
  return row;
}

// This overload moves the text, metadata values and vector out of `doc` instead of copying them.
ColumnarDoc ingest_to_columnar(uint64_t id, index::IngestDoc&& doc) {
  ColumnarDoc row;
  row.id = id;
  row.text = std::move(doc.text);
  row.metadata.reserve(doc.metadata.size());
  for (auto& entry : doc.metadata) row.metadata.emplace(entry.first, std::move(entry.second));
  if (doc.vector && !doc.vector->empty()) row.embedding = std::move(doc.vector);
  return row;
}

std::vector<ColumnarDoc> rows_copied_from_documents(uint64_t first_id, std::span<const index::IngestDoc> docs) {
  // rows is sized up front so each block fills only its own range [begin, end). Ids are first_id
  // plus the index; for example, first_id 100 gives 100, 101 and so on.
  std::vector<ColumnarDoc> rows(docs.size());
  for_row_blocks(docs.size(), [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) rows[i] = ingest_to_columnar(first_id + i, docs[i]);
  });
  return rows;
}

Status sort_rows_by_id(std::vector<ColumnarDoc>& docs) {
  auto by_id = [](const ColumnarDoc& a, const ColumnarDoc& b) { return a.id < b.id; };
  // stable_sort runs only when the batch is out of order. After sorting, equal ids sit side by
  // side, so one adjacent_find finds any repeat; for example, ids 3, 1, 3 sort to 1, 3, 3 and
  // report id 3.
  if (!std::is_sorted(docs.begin(), docs.end(), by_id)) std::stable_sort(docs.begin(), docs.end(), by_id);
  const auto repeat = std::adjacent_find(docs.begin(), docs.end(),
                                         [](const ColumnarDoc& a, const ColumnarDoc& b) { return a.id == b.id; });
  if (repeat != docs.end()) return Err(base::format_text("Arrow batch repeats id {}", repeat->id));
  return {};
}

Result<std::string> flush_batch_with_opts(const Path& root, std::string_view table, std::vector<ColumnarDoc> docs,
                                          uint64_t first_id, index::IngestFlags flags, FlushVectorFiles vector_files) {
  // Forwards to the span overload over this call's own vector, without a tokenized batch.
  return flush_batch_with_opts(root, table, std::span<ColumnarDoc>(docs), first_id, flags, vector_files);
}

Result<std::string> flush_batch_with_opts(const Path& root, std::string_view table, std::span<ColumnarDoc> docs,
                                          uint64_t first_id, index::IngestFlags flags, FlushVectorFiles vector_files,
                                          const index::sparse::batch::TokenizedBatch* tokenized) {
  // An empty batch is an error here; flush_ingest_batch_disk_only and flush_arrow_batch_disk_only
  // return early on empty input instead.
  if (docs.empty()) return Err("flush_batch: empty docs");
  NYVALO_TRY(check_table_name(table));
  const Path manifest_path = TableManifestFile::path_for_table(root, table);
  NYVALO_ASSIGN_OR_RETURN(TableManifestFile manifest, manifest_for_flush(manifest_path));
  // The name is chosen before anything is written.
  NYVALO_ASSIGN_OR_RETURN(const std::string name, next_flush_segment_name(root, table, manifest));
  const Path segments_dir = TableManifestFile::segments_dir(root, table);
  NYVALO_ASSIGN_OR_RETURN(const Path path, storage::segment_file_path(segments_dir, name));

  auto by_id = [](const ColumnarDoc& a, const ColumnarDoc& b) { return a.id < b.id; };
  if (!std::is_sorted(docs.begin(), docs.end(), by_id)) {
    std::stable_sort(docs.begin(), docs.end(), by_id);
    tokenized = nullptr;  // tokenized in the order the rows came in
  }
  // A tokenized batch whose length count differs from the row count cannot line up with the rows
  // and is ignored.
  if (tokenized != nullptr && tokenized->lengths.size() != docs.size()) tokenized = nullptr;
  // Index files left under this name by an earlier failed flush are removed before new ones are
  // written.
  NYVALO_TRY(remove_segment_index_files(root, table, name));

  // A failure before the manifest lists the segment (a full disk) takes its files back out, so
  // that the flush log's replay finds no segment to list: no reopen reads rows of a write that
  // failed. Once it is listed the segment is committed, whatever fails after.
  bool listed = false;
  Status committed = [&]() -> Status {
    NYVALO_TRY(storage::failure_point("flush.segment"));
    // Segment-only tables get the raw and 8-bit vector files whatever vector_files says.
    const bool raw_and_quant = vector_files == FlushVectorFiles::kAll ||
                               manifest.index_mode == storage::manifest::IndexMode::segment_only;
    // The Parquet file is written while the segment's index snapshots are built beside it.
    SegmentSidecars sidecars;
    Status written;
    {
      tbb::task_group group;
      group.run([&] { sidecars = build_sidecars(docs, flags, raw_and_quant, tokenized); });
      written = storage::columnar::writer::write_segment_with_compression(path, docs, manifest.compression,
                                                                          manifest.column_types);
      group.wait();
    }
    // The write's failure is checked only after group.wait, so the sidecar task never outlives its
    // use of `docs`.
    NYVALO_TRY(written);
    storage::crash_point("flush.segment_written");
    // skip_wal_sync turns off the segment's fsync, the durable log append, and the checkpoint and
    // route rebuild below.
    const bool durable = !flags.skip_wal_sync;
    if (durable) NYVALO_TRY(storage::sync_written_file(path));
    NYVALO_TRY(save_sidecars(root, table, name, sidecars));
    storage::crash_point("flush.sidecars_written");

    NYVALO_TRY(storage::failure_point("flush.log"));
    // The log record is appended before the manifest save, so the log names the segment before the
    // manifest lists it.
    NYVALO_TRY(storage::wal::append_flush(root, table, name, first_id, docs.size(), durable));

    SegmentMeta meta;
    meta.file = name;
    // min_id and max_id come from the ends of the sorted rows; for example, ids 7 to 12 give min 7
    // and max 12.
    meta.min_id = docs.front().id;
    meta.max_id = docs.back().id;
    NYVALO_ASSIGN_OR_RETURN(const storage::SegmentIdentity identity, storage::read_segment_identity(path));
    storage::record_segment_identity(meta, identity);
    meta.tier = SegmentMeta::tier_for_bytes(meta.byte_size);
    meta.generation = manifest.next_generation();
    meta.created_at = base::unix_seconds_now();
    meta.row_count = docs.size();
    meta.deleted_count = 0;
    // The manifest notes the highest assigned id before the segment's meta is appended.
    manifest.note_assigned_id(meta.max_id);
    manifest.push_segment_meta(std::move(meta));
    storage::crash_point("flush.manifest_save");
    NYVALO_TRY(manifest.save(manifest_path));
    listed = true;
    storage::crash_point("flush.manifest_saved");
    if (durable) {
      NYVALO_TRY(storage::failure_point("flush.checkpoint"));
      // Only a durable flush checkpoints the log against the new segment list. It also rebuilds
      // the route file, and only when that file already exists; a non-durable flush leaves both as
      // they were.
      NYVALO_TRY(storage::wal::checkpoint_after_manifest(root, table, manifest.segments, segments_dir));
      if (is_present(table_bm25_route_path(root, table))) {
        NYVALO_TRY(storage::failure_point("flush.route"));
        NYVALO_TRY(build_bm25_route_index(root, table));
      }
    }
    return {};
  }();
  if (!committed) {
    // Only an unlisted segment is cleaned up, with listed false so the manifest is not rewritten.
    // The cleanup's own failure is dropped in favour of the original error.
    if (!listed) (void)remove_written_segments(root, table, std::span<const std::string>(&name, 1), false);
    return Err(std::move(committed).error());
  }
  return name;
}

Status remove_written_segments(const Path& root, std::string_view table, std::span<const std::string> names,
                               bool listed) {
  // Listed names are first taken out of the manifest and the manifest is saved, and only then are
  // files removed. With listed false, the manifest is never opened.
  if (listed) {
    const Path manifest_path = TableManifestFile::path_for_table(root, table);
    NYVALO_ASSIGN_OR_RETURN(TableManifestFile manifest, TableManifestFile::load(manifest_path));
    for (const std::string& name : names) manifest.remove_segment(name);
    NYVALO_TRY(manifest.save(manifest_path));
  }
  const Path segments_dir = TableManifestFile::segments_dir(root, table);
  for (const std::string& name : names) {
    // Each name's index files go before its Parquet file. The first failure stops the loop and
    // leaves the later names' files in place.
    NYVALO_TRY(remove_segment_index_files(root, table, name));
    NYVALO_ASSIGN_OR_RETURN(const Path path, storage::segment_file_path(segments_dir, name));
    NYVALO_TRY(base::remove_file_if_present(path));
  }
  return {};
}

Result<TableFiles> flush_new_docs(const Path& root, std::string_view table, index::CorpusStore& corpus,
                                  uint64_t since_id, uint32_t shards, storage::cache::StorageCaches* caches,
                                  index::IngestFlags flags) {
  // The corpus's rows from since_id on are taken. If there are none, nothing is flushed and the
  // table files count as current.
  std::vector<index::DocEntry> entries = corpus.docs_with_ids_since(table, since_id);
  if (entries.empty()) return TableFiles::kCurrent;
  // learned is true when any row carries a sparse vector. It makes finish_table_files save learned
  // sparse data even when the other table files wait.
  const bool learned = std::any_of(entries.begin(), entries.end(),
                                   [](const index::DocEntry& entry) { return entry.second.sparse.has_value(); });
  std::vector<ColumnarDoc> docs;
  docs.reserve(entries.size());
  for (auto& [id, doc] : entries) docs.push_back(ingest_to_columnar(id, std::move(doc)));
  // entries and docs are released as soon as each is consumed, freeing their memory before the
  // next step.
  entries = {};
  NYVALO_TRY(flush_batch_with_opts(root, table, std::span<ColumnarDoc>(docs), since_id, flags));
  docs = {};
  return finish_flush(root, table, corpus, shards, caches, flags, learned);
}

Result<TableFiles> finish_flush(const Path& root, std::string_view table, index::CorpusStore& corpus, uint32_t shards,
                                storage::cache::StorageCaches* caches, index::IngestFlags flags, bool learned) {
  if (!flags.skip_compaction) {
    NYVALO_TRY(storage::failure_point("flush.compact"));
    // The optional report is discarded; only a compaction failure matters here.
    NYVALO_TRY(maybe_compact_after_flush(root, table, corpus, caches));
  }
  return finish_table_files(root, table, corpus, shards, flags, learned);
}

Result<TableFiles> finish_table_files(const Path& root, std::string_view table, index::CorpusStore& corpus,
                                      uint32_t shards, index::IngestFlags flags, bool learned) {
  if (flags.skip_index_save) return TableFiles::kCurrent;
  NYVALO_TRY(storage::failure_point("flush.table_indexes"));
  const index::TableCorpus* held = corpus.table(table);
  const TableFilesDue due = held != nullptr ? table_files_due(root, table, *held) : TableFilesDue::kBound;
  // kNotYet defers the table-level files: at most the learned sparse data is saved, and the caller
  // gets kPending.
  if (due == TableFilesDue::kNotYet) {
    if (learned) NYVALO_TRY(save_learned_sparse(root, table, corpus));
    storage::crash_point("flush.table_files_deferred");
    return TableFiles::kPending;
  }
  // Shard graphs an add left unbuilt: the files a new table shows, and those of the row bound,
  // are written without them. Searches walk the table graph, which holds every vector; the table
  // stays pending, so its close writes the files again, building the shard graphs only if the
  // table graph no longer holds every vector by then.
  if (held->segment_graphs_deferred) {
    NYVALO_TRY(save_table_indexes(root, table, corpus, shards, ShardGraphFiles::kAsTheyAre));
    storage::crash_point("flush.shard_graphs_deferred");
    return TableFiles::kPending;
  }
  // Otherwise every table-level file, shard graphs included, is written and the files are current.
  NYVALO_TRY(save_table_indexes(root, table, corpus, shards));
  return TableFiles::kCurrent;
}

void write_add_segment(const Path& root, std::string_view table, std::span<ColumnarDoc> rows, uint64_t first_id,
                       index::IngestFlags flags, bool vectors_in_memory, storage::cache::StorageCaches* caches,
                       AddSegmentWrite& out, const index::sparse::batch::TokenizedBatch* tokenized) {
  // vectors_in_memory is stored in `aside` before the flush, so the aside compaction that follows
  // picks its graph files from it.
  out.aside.vectors_in_memory = vectors_in_memory;
  // A table holding its vectors in memory leaves the raw and 8-bit vector files out of the segment
  // (kLeftToMerge); complete_segment_vector_files writes any that are missing for listed segments.
  out.segment = flush_batch_with_opts(root, table, rows, first_id, flags,
                                      vectors_in_memory ? FlushVectorFiles::kLeftToMerge : FlushVectorFiles::kAll,
                                      tokenized);
  // Results go into `out`. A failed flush leaves `compacted` untouched, and a compaction failure
  // is kept apart from the segment name.
  if (!out.segment || flags.skip_compaction) return;
  out.compacted = [&]() -> Status {
    NYVALO_TRY(storage::failure_point("flush.compact"));
    NYVALO_TRY(maybe_compact_after_flush(root, table, out.aside, caches));
    return {};
  }();
}

// A table with no manifest has no segments and succeeds at once. Otherwise each listed segment
// gets its missing vector files, stopping at the first failure.
Status complete_segment_vector_files(const Path& root, std::string_view table) {
  NYVALO_TRY(check_table_name(table));
  const Path manifest_path = TableManifestFile::path_for_table(root, table);
  if (!is_present(manifest_path)) return {};
  NYVALO_ASSIGN_OR_RETURN(const TableManifestFile manifest, TableManifestFile::load(manifest_path));
  for (const std::string& name : manifest.segments) {
    NYVALO_TRY(write_missing_segment_vector_files(root, table, name));
  }
  return {};
}

Result<uint64_t> flush_ingest_batch_disk_only(const Path& root, std::string_view table, uint64_t first_id,
                                              std::vector<index::IngestDoc> docs, index::IngestFlags flags) {
  // Answers the number of rows written. Ids run from first_id upward in input order; for example,
  // 3 docs from first_id 10 get 10, 11 and 12.
  if (docs.empty()) return uint64_t{0};
  std::vector<ColumnarDoc> rows;
  rows.reserve(docs.size());
  for (size_t i = 0; i < docs.size(); ++i) rows.push_back(ingest_to_columnar(first_id + i, std::move(docs[i])));
  const uint64_t count = rows.size();
  NYVALO_TRY(flush_batch_with_opts(root, table, std::span<ColumnarDoc>(rows), first_id, flags));
  return count;
}

Result<ArrowFlushResult> flush_arrow_batch_disk_only(
    const Path& root, std::string_view table, uint64_t first_id, const arrow::RecordBatch& batch,
    index::IngestFlags flags, const std::function<Status(std::span<const ColumnarDoc>)>& admit, bool validated) {
  // The batch is converted with first_id. A batch with no rows answers an empty result without
  // writing a segment.
  NYVALO_ASSIGN_OR_RETURN(std::vector<ColumnarDoc> docs, arrow_batch::record_batch_to_columnar(batch, first_id, validated));
  if (docs.empty()) return ArrowFlushResult{};
  // Sorting and the repeat check come before admit, so admit sees rows in id order, and a repeated
  // id fails before any file is written.
  NYVALO_TRY(sort_rows_by_id(docs));
  if (admit) NYVALO_TRY(admit(docs));
  // The result records the row count and the highest id (the last after sorting); the flush then
  // fills in the segment name.
  ArrowFlushResult result{docs.size(), docs.back().id, {}};
  NYVALO_ASSIGN_OR_RETURN(result.segment, flush_batch_with_opts(root, table, std::span<ColumnarDoc>(docs), first_id, flags));
  return result;
}

}  // namespace nyvalo::engine::persist
