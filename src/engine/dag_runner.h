// The engine handle of one open database: the in-memory corpus of every loaded table, the storage
// caches, the optional cluster client and the state kept per table (engine/table_state.h: bulk-
// ingest mode, id floor, cached deletion sets, load failures). Searches, ingest, bulk ingest, index
// builds, compaction and deletes reach the tables through it; everything that needs the disk goes
// to table persistence with the database directory as root.
#pragma once

#include <arrow/type_fwd.h>

#include <cmath>
#include <cstddef>
#include <exception>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/folder_lock.h"
#include "base/result.h"
#include "base/siphash.h"
#include "base/text_format.h"
#include "core/schema.h"
#include "distributed/client.h"
#include "core/batch.h"
#include "core/query_types.h"
#include "engine/folder_read_cache.h"
#include "engine/id_ranges.h"
#include "engine/run_stats.h"
#include "engine/table_state.h"
#include "engine/index_build/paths.h"
#include "engine/persist/reads.h"
#include "engine/persist/tombstones.h"
#include "index/corpus.h"
#include "index/dense/hnsw_index.h"
#include "index/runtime.h"
#include "storage/cache.h"
#include "storage/compaction.h"
#include "storage/manifest.h"
#include "storage/segment.h"

namespace nyvalo::engine {

namespace persist {
struct AddSegmentWrite;
}  // namespace persist

using StringSet = std::unordered_set<std::string, base::KeyedStringHash, std::equal_to<>>;

// Message of a table whose ids have reached 2^64-1: no further document can be given one.
inline constexpr const char* kIdsExhausted = "document ids exhausted for table {}";

// Decoded per-segment graph files by path; an entry is used while its file keeps the size and
// modification time it was read with (under the folder's lock, checked once per file-change count)
// and no mapped file was cut short since it was read. Owned by the engine; safe from several
// threads.
class SegmentGraphCache {
 public:
  // The graph of the file, decoded once per file version (through the index-file cache when
  // given). A graph that does not read, whose row count or ids disagree with the segment's
  // manifest entry, or whose rows are not the segment's vector file's (either may be the damaged
  // one) has the segment's vector files and graph written again from the segment file, and the
  // new graph is answered; none when that fails too (the vector file then answers for it).
  // A graph of no segment is read by `read` when given (the segments graph, whose rows are other
  // files'); one that does not read is none until its file changes, and a line names it.
  using GraphRead = std::function<Result<index::dense::HnswIndex>(const persist::Path&)>;
  std::shared_ptr<const index::dense::HnswIndex> get(const persist::Path& path, storage::cache::StorageCaches* caches,
                                                     const GraphRead& read = {});
  // Drops the entries under `folder` whose path is neither in `keep` nor `also`.
  void retain(const persist::Path& folder, std::span<const persist::Path> keep, const persist::Path& also = {});
  // Drops every entry under `folder` (a table's folder), or every entry.
  void forget(const persist::Path& folder);
  void clear();

 private:
  struct Entry {
    uintmax_t size = 0;
    std::filesystem::file_time_type mtime;
    std::shared_ptr<const index::dense::HnswIndex> graph;
    // The file-change count at which the file was last found unchanged (kNever: to be checked).
    uint64_t confirmed_at = kNever;
    // The count of cut maps (base::mapping_cuts) when the graph was read: a map cut since may be
    // one the graph reads its rows from, which then reads zeros, so the graph is read again.
    uint64_t cuts_at = 0;
    static constexpr uint64_t kNever = ~uint64_t{0};
  };
  std::mutex lock_;
  std::mutex repair_lock_;  // one rebuild of a segment's vector files at a time
  std::map<std::string, Entry, std::less<>> entries_;
};

// One per open database, owned by whoever opened it (the Python Database object); not copied or
// moved, so it is handed out behind a unique_ptr. Has no lock of its own: the caller holds the
// database exclusively for every operation that changes it.
struct DagRunner {
  storage::SegmentManager segments;     // only its count (4) is used: a worker hint
  storage::cache::StorageCaches caches;  // handed to every persistence call that reads files
  std::optional<persist::Path> db_path;  // absent: an in-memory engine
  std::optional<distributed::ClusterClient> cluster;
  index::RetrievalRuntime runtime;  // owns the corpus of every in-memory table
  // The lock of the database folder, held while the engine lives; none for an in-memory engine
  // or a folder that cannot be written (see base::lock_folder).
  std::optional<base::FolderLock> folder_lock;
  // Decoded graphs of segment vector files (tables whose vectors are not held in memory), shared
  // by the dense segment step's tasks.
  SegmentGraphCache segment_graphs;
  // What searches read of a table's manifest, index files and build status, reused while no file
  // changed; a
  // search takes the engine as const, so the caches (with their own lock) are mutable.
  mutable SearchReadCaches search_reads;

  DagRunner();
  // Writes the pending table-level files (a failure is one "nyvalo: " line; the next open
  // rebuilds what was not written).
  ~DagRunner();
  DagRunner(const DagRunner&) = delete;
  DagRunner& operator=(const DagRunner&) = delete;

  // An in-memory engine; cannot fail.
  static std::unique_ptr<DagRunner> create();
  // Creates the directory (and parents), builds the engine on it, reloads every table when
  // `reload`, completes the index builds a crash interrupted (persist/build_recovery.h), then
  // resumes builds that wait for a resume when NYVALO_AUTO_RESUME_INDEX asks for it.
  static Result<std::unique_ptr<DagRunner>> open_with_reload(const persist::Path& path, bool reload);

  index::CorpusStore& corpus() { return runtime.corpus; }
  const index::CorpusStore& corpus() const { return runtime.corpus; }
  const persist::Path* root() const { return db_path ? &*db_path : nullptr; }

  // Drops every in-memory table and loads the directory again; the rows loaded (0 in memory).
  Result<uint64_t> reload_from_disk();
  // Writes the table-level files of every table whose files a flush left pending, from the corpus;
  // answers the first failure after trying every table (a failed table stays pending).
  Status checkpoint_table_files();
  // Records whether the table's table-level files are left to the next checkpoint.
  void note_table_files_pending(std::string_view table, bool pending);
  Status maybe_auto_resume_indexes();

  // ---- table operations ----------------------------------------------------------------------
  Result<index::TableCorpus*> ensure_table(std::string_view table);
  Status drop_table(std::string_view table);

  // What forget_table keeps of a table.
  enum class Forget : uint8_t {
    kTable,  // nothing: a dropped table, so that one created again under its name starts afresh
    kRows,   // its TableState (bulk mode, id floor, pending files) and next id: its rows are read again
  };
  // Drops the table's entry from every holder of per-table state on the handle: its rows in memory
  // (the corpus), its TableState (tables_), the search reads (search_reads), the decoded segment
  // graphs (segment_graphs) and the storage caches' entries of its folder (caches). A holder added
  // to the handle is dropped here, and in forget_all_tables.
  void forget_table(std::string_view table, Forget what);
  // The same for every table before all are read from disk again: bulk-ingest modes stay, and
  // the storage caches, which keep only what the files still hold, serve the reads.
  void forget_all_tables();
  std::optional<size_t> vector_dim(std::string_view table) const;
  std::pair<uint64_t, uint64_t> cache_stats() const;
  Result<std::vector<std::string>> list_tables() const;
  Status create_index(std::string_view table, std::string_view index_type);
  Result<storage::CompactReport> compact_table(std::string_view table, bool full);
  // One compaction request under the given policy (on disk only).
  Result<storage::CompactReport> compact_with_policy(std::string_view table, const storage::CompactPolicy& policy,
                                                     storage::CompactMode mode);
  Result<uint64_t> delete_by_ids(std::string_view table, std::span<const uint64_t> ids);
  // Live documents of the ids; rows read from segments carry only the projection's parts.
  Result<std::vector<index::DocEntry>> fetch_documents(std::string_view table, std::span<const uint64_t> ids,
                                                       const storage::columnar::reader::RowProjection& projection = {});
  Result<uint64_t> table_row_count(std::string_view table);
  // The table's manifest as the engine holds it: read once per file-change count and kept while
  // the engine holds its folder's lock (search_reads), so a manifest.json removed or replaced by
  // another process leaves the reads on the one read after the engine's own last write. Shared
  // with that cache, not copied; null for a table without one and for an in-memory engine.
  Result<std::shared_ptr<const storage::TableManifestFile>> held_manifest(std::string_view table) const;
  // Whether the SQL reads and counts of the table read its segments rather than memory: the held
  // manifest keeps it in segments only, or memory holds none of its rows.
  Result<bool> reads_segments(std::string_view table);
  Result<std::map<std::string, core::ColumnType>> column_types_for(std::string_view table) const;
  uint32_t segment_parallelism(std::string_view table) const;
  Status set_segment_workers(std::string_view table, uint32_t n);
  uint32_t segment_worker_count(std::string_view table) const;
  Result<std::vector<std::string>> table_index_sidecars(std::string_view table) const;
  // Checks the name, then check_table_queryable.
  Status ensure_table_queryable(std::string_view table) const;
  // Refuses a search of a table (its name checked already) in bulk-ingest mode, of a table kept
  // in segments whose index build is not done ("building"), and of a table the open could not
  // load. The build status is read once per file-change count (search_reads).
  Status check_table_queryable(std::string_view table) const;
  // Refuses a table the open could not load, with the reason it was refused.
  Status check_table_loaded(std::string_view table) const;
  // Runs before every write to a table: refuses a table the open could not load, a table folder
  // holding segments without manifest.json and a deleted-id file the reads refuse (deleted_ids),
  // and writes first a log replay the open had to leave.
  Status prepare_table_write(std::string_view table);
  // Calls f(id, metadata) for every live row; deleted ids come from the tombstone file, read
  // afresh. f returns nothing or a Status; its first error ends the scan.
  template <class F>
  Status scan_table_id_metadata(std::string_view table, F&& f);

  // ---- retrieval (search/pipeline.cpp) ------------------------------------------------------
  // Runs the retrieval pipeline on the batch and leaves the ranked candidates in it; never fails
  // (problems go to standard error as "nyvalo: " lines).
  Result<DagRunStats> run(core::Batch& batch, const core::TierBudgets& budgets);

  // ---- ingest and bulk ingest ----------------------------------------------------------------
  // Refuses documents whose vectors differ in length from the table's dimension (the one its
  // stored vectors have, or its bulk writes stored, else the first vector of the documents):
  // "vector of document {} has length {}, the table's vectors have length {}" (the document's
  // place in the list). An empty vector counts as none. Answers the dimension, if any.
  template <class Docs, class VectorOf>
  Result<std::optional<size_t>> check_vector_lengths(std::string_view table, const Docs& docs,
                                                     VectorOf&& vector_of) const;
  Status check_vector_lengths(std::string_view table, std::span<const index::IngestDoc> docs) const;
  // Values of the table's declared columns take one text each (the form every read shows): the
  // documents' values are rewritten to it in place, and a batch is checked for values that would
  // not read. The first value that does not read as its column's type fails the call with a
  // message naming the field, the value and the type. An in-memory engine declares nothing.
  Status canonicalize_documents(std::string_view table, std::span<index::IngestDoc> docs) const;
  Status check_record_batch_values(std::string_view table, const arrow::RecordBatch& batch) const;
  // Refuses stored vectors with a component that is not a finite number (NaN, an infinity, a
  // value beyond the float range that became one): "vector value {} at position {} of document {}
  // is not a finite number".
  template <class Docs, class VectorOf>
  static Status check_finite_vectors(const Docs& docs, VectorOf&& vector_of);
  // The rules every add applies to its documents before anything is written: declared values put
  // in their one text (canonicalize_documents; a refusal is ErrorKind::kInvalidValue), vector
  // lengths and finite vector values (kInvalidInput). Answers the table's vector length, if any.
  Result<std::optional<size_t>> check_documents(std::string_view table, std::span<index::IngestDoc> docs) const;
  // Adds the documents after check_documents: they get ids no row of the table has had, enter the
  // corpus and are written as one segment, or (bulk mode, tables kept in segments only) go
  // straight to a new segment. A refusal writes nothing. An add whose corpus update fails part way
  // (an allocation failure) reads the table from disk again, so no search shows rows that are not
  // on disk; it answers success when its segment was committed and raises the failure otherwise.
  Result<uint64_t> add_documents(std::string_view table, std::vector<index::IngestDoc> docs);
  Status begin_bulk_ingest(std::string_view table);
  bool bulk_ingest_active(std::string_view table) const;
  // The table's deleted ids: the one reader every search and SQL path takes them through. Read
  // from the tombstone file on first use and kept in the table's TableState (read again after a
  // delete); shared, never copied per search. A damaged file fails the call naming the file (and
  // is read again by the next). An in-memory engine deletes nothing.
  Result<const std::set<uint64_t>*> deleted_ids(std::string_view table);
  Status finish_bulk_ingest(std::string_view table, bool compact);
  Status resume_index_build(std::string_view table, bool compact);
  // Writes the batches of one call (a table in bulk-ingest mode, on disk), each as one segment. The
  // whole call is checked before anything is written, so a refusal writes nothing: declared values
  // (check_record_batch_values; ErrorKind::kInvalidValue), then the conversion's own refusals
  // (arrow_batch::plan_record_batch: columns, ids no document may carry, finite vector values),
  // vector lengths and ids already held ("Arrow batch repeats id {}": within the call, by this bulk
  // mode's writes, by a stored segment or a deleted row), all kInvalidInput. A write that fails
  // later keeps the batches written before it.
  Result<uint64_t> ingest_record_batches(std::string_view table,
                                          std::span<const std::shared_ptr<arrow::RecordBatch>> batches);
  // ingest_record_batches of one batch.
  Result<uint64_t> ingest_record_batch(std::string_view table, const arrow::RecordBatch& batch);

  // The id the table's next document receives: the largest of the corpus's next id, the table's
  // bulk next id and its id floor (read from the manifest on first use).
  Result<uint64_t> next_document_id(std::string_view table);
  // Records that ids below `next` are used.
  void raise_id_floor(std::string_view table, uint64_t next);

 private:
  // The steps of add_documents (ingest.cpp).
  struct AddSides;
  Result<bool> adds_straight_to_segment(std::string_view table) const;
  Result<uint64_t> add_to_segment(std::string_view table, uint64_t first, std::vector<index::IngestDoc> docs,
                                   std::optional<size_t> dim);
  Result<uint64_t> add_in_memory(std::string_view table, uint64_t first, std::vector<index::IngestDoc> docs);
  Result<uint64_t> add_through_memory(std::string_view table, uint64_t first, std::vector<index::IngestDoc> docs);
  // The corpus update and the segment write of add_through_memory, run beside each other; lets no
  // exception out.
  AddSides add_beside_segment_write(std::string_view table, uint64_t since, std::vector<index::IngestDoc> docs,
                                    uint32_t shards);
  // Takes an uncommitted batch back out of the corpus (reading the table again should that fail).
  void forget_batch(std::string_view table, uint64_t first, uint64_t count, bool was_empty);
  // Replaces the table's rows in memory with those on disk after an add failed part way; a table
  // that cannot be read refuses reads and writes until the next open.
  void reload_table_after_failed_add(std::string_view table, const std::exception_ptr& failure);
  // The table-level files after a committed add, or the report of the step that failed.
  void finish_added_segment(std::string_view table, const persist::AddSegmentWrite& write, uint32_t shards,
                            bool learned);

  // The steps of ingest_record_batches (bulk_ingest.cpp): the first id of each batch once every
  // batch is checked, the check of the call's ids against those the table holds, one batch written.
  Result<std::vector<uint64_t>> plan_record_batches(std::string_view table,
                                                     std::span<const std::shared_ptr<arrow::RecordBatch>> batches,
                                                     uint64_t first);
  Status check_ids_not_held(std::string_view table, std::vector<uint64_t> ids);
  // Writes one batch of a call, adding its segment's name to `segments`.
  Result<uint64_t> write_record_batch(std::string_view table, const arrow::RecordBatch& batch, uint64_t first,
                                      std::vector<std::string>& segments);

  // Ends the table's bulk-ingest mode; the ids its writes used stay taken.
  void end_bulk_mode(std::string_view table);
  // The index build of finish_bulk_ingest, then the compaction to one segment when asked for.
  Status finish_bulk_build(std::string_view table, bool compact);
  // The compaction of a finished bulk ingest: passes until one segment is left or nothing merges.
  Status compact_after_bulk(std::string_view table);
  // The graph over a segment-kept table's segments (index_build/segments_graph.h), built last.
  Status build_bulk_segments_graph(std::string_view table, storage::manifest::IndexMode mode);
  // The length of the vectors the table's bulk writes stored, if it is in bulk mode and they
  // stored any.
  std::optional<size_t> bulk_vector_dim(std::string_view table) const;

  TableStates tables_;  // the state kept per table; only the engine state's own sources reach it
};

template <class Docs, class VectorOf>
Result<std::optional<size_t>> DagRunner::check_vector_lengths(std::string_view table, const Docs& docs,
                                                              VectorOf&& vector_of) const {
  std::optional<size_t> dim = vector_dim(table);
  if (!dim) dim = bulk_vector_dim(table);
  size_t i = 0;
  for (const auto& doc : docs) {
    const auto& vector = vector_of(doc);
    if (vector && !vector->empty()) {
      if (!dim) dim = vector->size();
      if (vector->size() != *dim) {
        return std::unexpected(base::format_text(
            "vector of document {} has length {}, the table's vectors have length {}", i, vector->size(), *dim));
      }
    }
    ++i;
  }
  return dim;
}

template <class Docs, class VectorOf>
Status DagRunner::check_finite_vectors(const Docs& docs, VectorOf&& vector_of) {
  size_t i = 0;
  for (const auto& doc : docs) {
    if (const auto& vector = vector_of(doc)) {
      for (size_t p = 0; p < vector->size(); ++p) {
        if (!std::isfinite((*vector)[p])) {
          return std::unexpected(base::format_text("vector value {} at position {} of document {} is not a finite number",
                                                   (*vector)[p], p, i));
        }
      }
    }
    ++i;
  }
  return {};
}

template <class F>
Status DagRunner::scan_table_id_metadata(std::string_view table, F&& f) {
  NYVALO_TRY(persist::check_table_name(table));
  NYVALO_ASSIGN_OR_RETURN(const std::set<uint64_t>* deleted, deleted_ids(table));
  return persist::scan_table_id_metadata(corpus(), root(), table, *deleted, std::forward<F>(f), &caches);
}

}  // namespace nyvalo::engine
