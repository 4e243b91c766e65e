// Flushing documents to a table directory: one batch becomes one new Parquet segment with its
// per-segment index files, one flush-log record and one manifest entry, then (outside bulk
// ingest) a checkpoint of the flush log. The only way rows reach a table's disk besides
// compaction.
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "engine/persist/compaction_driver.h"
#include "engine/index_build/paths.h"
#include "index/corpus.h"
#include "storage/cache.h"
#include "storage/columnar/schema.h"

namespace nyvalo::engine::persist {

using storage::columnar::ColumnarDoc;

// The segment row of an ingested document: its text, metadata and vector (an empty vector is no
// vector); learned-sparse weights are never stored in a segment.
ColumnarDoc ingest_to_columnar(uint64_t id, const index::IngestDoc& doc);
// The rvalue form moves the text, the metadata values and the vector; the document keeps its
// metadata keys and learned-sparse weights.
ColumnarDoc ingest_to_columnar(uint64_t id, index::IngestDoc&& doc);

// The documents of one add as segment rows with ids first_id, first_id + 1, ..., copied on the
// ingest pool, so that the documents can enter the corpus while the rows are written.
std::vector<ColumnarDoc> rows_copied_from_documents(uint64_t first_id, std::span<const index::IngestDoc> docs);

// Which vector files a flushed segment gets beside its Parquet file. A table that holds its
// vectors in memory reads a segment without a raw vector file from the segment file at open (the
// same vectors), and searches none of its segments' vector files; its small segments of one add
// each leave those files to the merge that takes them in, which writes them for the long-lived
// segment, so each row's vectors are written once less. TurboQuant files are always written.
enum class FlushVectorFiles : uint8_t {
  kAll,          // raw and 8-bit files too: every table whose vectors are not held in memory
  kLeftToMerge,  // neither, unless the table keeps its rows in segments only (then kAll)
};

// Writes the rows as the table's next segment and answers its file name. Rows are ordered by id
// (stably) before they are written; the manifest entry records their real smallest and largest
// id and their count. The segment number is one above every "seg_<n>.parquet" name the manifest
// lists or the flush log records. Outside bulk ingest (flags.skip_wal_sync unset) the segment
// file is made durable before the log record names it, the log is checkpointed after the
// manifest save, and a table with a term route file gets it rebuilt.
Result<std::string> flush_batch_with_opts(const Path& root, std::string_view table, std::vector<ColumnarDoc> docs,
                                          uint64_t first_id, index::IngestFlags flags,
                                          FlushVectorFiles vector_files = FlushVectorFiles::kAll);
// The same over rows the caller keeps (ordered by id in place), so that freeing them is not part
// of the flush. `tokenized`, when given, is the rows' texts tokenized in their order
// (index::sparse::batch::tokenize_batch): the segment's BM25 file is built from it, unless the
// rows had to be put in id order first.
Result<std::string> flush_batch_with_opts(const Path& root, std::string_view table, std::span<ColumnarDoc> docs,
                                          uint64_t first_id, index::IngestFlags flags,
                                          FlushVectorFiles vector_files = FlushVectorFiles::kAll,
                                          const index::sparse::batch::TokenizedBatch* tokenized = nullptr);

// Writes the missing raw and 8-bit vector files (and TurboQuant's, when configured) of every
// listed segment whose file holds vectors: what a table needs before it stops holding its
// vectors in memory (segments flushed with kLeftToMerge lack them).
Status complete_segment_vector_files(const Path& root, std::string_view table);

// What a flush left of the table-level index files.
enum class TableFiles : uint8_t {
  kCurrent,  // written from the corpus (or not this flush's to write)
  kPending,  // left to the next checkpoint; an open before it rebuilds them from the segments
};

// The documents of the corpus table with id >= since_id (those just added) flushed as one
// segment; then a compaction offer (unless skip_compaction) and, unless skip_index_save, the
// table-level index files split into `shards` graphs when table_files_due says so (else only a
// learned-sparse file the batch adds to, as no segment stores those weights). Nothing to flush:
// success, nothing written.
Result<TableFiles> flush_new_docs(const Path& root, std::string_view table, index::CorpusStore& corpus,
                                  uint64_t since_id, uint32_t shards, storage::cache::StorageCaches* caches,
                                  index::IngestFlags flags);

// What follows a committed segment of documents the corpus now holds: the compaction offer and
// the table-level files, as flush_new_docs does after its segment; `learned` says whether the
// batch carried learned-sparse weights. Files due only to be present (a new table) are written
// without the shard graphs the table's first add left unbuilt, and answer kPending: the next
// checkpoint builds and writes those.
Result<TableFiles> finish_flush(const Path& root, std::string_view table, index::CorpusStore& corpus, uint32_t shards,
                                storage::cache::StorageCaches* caches, index::IngestFlags flags, bool learned);

// The table-level files after a committed segment whose documents the corpus now holds (the part
// of finish_flush after its compaction offer).
Result<TableFiles> finish_table_files(const Path& root, std::string_view table, index::CorpusStore& corpus,
                                      uint32_t shards, index::IngestFlags flags, bool learned);

// What the disk side of an add did while its documents entered the corpus beside it.
struct AddSegmentWrite {
  Result<std::string> segment;  // the segment's file name, or why writing it failed
  Status compacted;             // why the compaction offer after the commit failed
  CorpusAside aside;            // what the compaction leaves for the corpus
};

// The disk side of an add that runs beside the corpus update: the rows flushed as the table's
// next segment (flush_batch_with_opts), then, once committed and unless skip_compaction, the
// compaction offer, which reads and changes nothing of the corpus: `vectors_in_memory` says
// whether the table holds its vectors in memory after the add, and the ids it drops as deleted
// come back for the caller to forget. Compaction runs only after a segment write that answered
// success, as finish_flush does. With `vectors_in_memory` the segment is flushed with
// FlushVectorFiles::kLeftToMerge. Fills `out` as it goes, so that what a compaction left for the
// corpus is kept should a step throw.
void write_add_segment(const Path& root, std::string_view table, std::span<ColumnarDoc> rows, uint64_t first_id,
                       index::IngestFlags flags, bool vectors_in_memory, storage::cache::StorageCaches* caches,
                       AddSegmentWrite& out, const index::sparse::batch::TokenizedBatch* tokenized = nullptr);

// The flush settings of every write during bulk ingest (an Arrow batch or a plain add): segments
// only, each with the BM25, lexicon and vector files its searches need, made from the rows in
// memory while its Parquet file is written. A bulk ingest that is never finished (a crash, a script
// that exits) so reopens answerable; the index build finds these files current and adds the
// segments' graphs and the table's route.
index::IngestFlags bulk_write_flags();

// Bulk ingest: the documents, ids first_id.., straight to a segment; answers how many were
// written (0 for none, nothing written).
Result<uint64_t> flush_ingest_batch_disk_only(const Path& root, std::string_view table, uint64_t first_id,
                                              std::vector<index::IngestDoc> docs, index::IngestFlags flags);

// What one Arrow batch added to a table.
struct ArrowFlushResult {
  uint64_t written = 0;     // documents written (0: no segment)
  uint64_t largest_id = 0;  // largest id written; meaningful only when written > 0
  std::string segment;      // the segment file written (empty: none)
};

// Takes written segments back out: their entries leave the manifest (when `listed`: it was saved
// with them) and their files and index files are removed, so that no reopen reads their rows (the
// flush log's replay skips a segment whose file is gone). The first failure ends the call.
Status remove_written_segments(const Path& root, std::string_view table, std::span<const std::string> names,
                               bool listed);

// Bulk ingest of one Arrow record batch: converted (validated first, unless `validated` says the
// caller's check of the same batch did it), refused with "Arrow batch repeats id {}" when two rows
// carry the same id, then offered to `admit` (when given) with the rows in id order, whose refusal
// ends the call, then flushed. Nothing is written on failure.
Result<ArrowFlushResult> flush_arrow_batch_disk_only(
    const Path& root, std::string_view table, uint64_t first_id, const arrow::RecordBatch& batch,
    index::IngestFlags flags, const std::function<Status(std::span<const ColumnarDoc>)>& admit = {},
    bool validated = false);

// The rows ordered by id, stably; "Arrow batch repeats id {}" for the first id two rows share.
Status sort_rows_by_id(std::vector<ColumnarDoc>& docs);

}  // namespace nyvalo::engine::persist
