// Ingest through the engine handle: documents get ids that no row of the table has had, enter the
// corpus and are flushed as one segment, or, in bulk-ingest mode and for tables kept in segments
// only, go straight to a segment on disk.
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <numeric>
#include <utility>

#include "base/diagnostic.h"
#include "base/text_format.h"
#include "engine/dag_runner.h"
#include "engine/persist/flush.h"
#include "engine/persist/load.h"
#include "engine/index_build/index_coverage.h"
#include "engine/index_build/ingest_pool.h"
#include "engine/index_build/table_indexes.h"
#include "engine/persist/reads.h"
#include "engine/persist/table_settings.h"
#include "index/sparse/bm25_batch.h"
#include "storage/columnar/declared_columns.h"
#include "storage/crash_point.h"

namespace nyvalo::engine {

namespace {

constexpr uint64_t kNoMoreIds = std::numeric_limits<uint64_t>::max();

// One past the largest id the manifest records (the kept largest id, segment entries and id
// ranges); 0 without any. Saturates at 2^64-1.
uint64_t next_id_after_segments(const storage::TableManifestFile& manifest) {
  const std::optional<uint64_t> largest = manifest.largest_known_id();
  if (!largest) return 0;
  return *largest == kNoMoreIds ? kNoMoreIds : *largest + 1;
}

// Whether the write of ids from `first` on was committed: the manifest knows an id at or above
// `first`, which only that write can have given (every earlier id is below it). Merges after the
// commit keep the answer, as the manifest keeps the largest id ever given.
bool committed_from(const persist::Path& root, std::string_view table, uint64_t first) {
  const auto manifest = persist::load_manifest_if_present(root, table);
  if (!manifest || !*manifest) return false;
  const std::optional<uint64_t> largest = (*manifest)->largest_known_id();
  return largest && *largest >= first;
}

// A write whose segment was committed answers success: its later failure (index files, the route,
// compaction) is one "nyvalo: " line, and the table's derived files are marked stale so that the
// next open rebuilds them from the segments.
void report_after_commit(const persist::Path& root, std::string_view table, storage::cache::StorageCaches& caches,
                         const std::string& failure) {
  base::write_diagnostic_line(
      base::format_text("nyvalo: documents added to table {} are stored, but a later step failed: {}", table, failure));
  if (Status marked = persist::mark_derived_files_stale(root, table); !marked) {
    base::write_diagnostic_line(
        base::format_text("nyvalo: cannot mark the index files of table {} stale: {}", table, marked.error()));
  }
  caches.invalidate_route(persist::table_bm25_route_path(root, table));
}

// Takes a batch whose segment was never committed back out of the corpus, so that no search
// shows rows that are not on disk; its ids stay used. A table that held nothing before it is
// empty again, with no vector length taken from rows that were never written.
void forget_unwritten_batch(index::CorpusStore& corpus, std::string_view table, uint64_t first, uint64_t count,
                            bool was_empty) {
  if (was_empty) {
    const uint64_t next = corpus.next_id(table);
    corpus.remove_table(table);
    corpus.reserve_next_id(table, next);
    return;
  }
  std::vector<uint64_t> ids(count);
  std::iota(ids.begin(), ids.end(), first);
  corpus.remove_documents(table, ids);
}

}  // namespace

// What the two sides of an add beside its segment write left: the write's outcome (an allocation
// failure of kind out of memory) and the corpus update's exception, if it threw.
struct DagRunner::AddSides {
  persist::AddSegmentWrite write;
  std::exception_ptr corpus_failure;
};

Result<uint64_t> DagRunner::next_document_id(std::string_view table) {
  uint64_t next = corpus().next_id(table);
  const TableState* state = tables_.find(table);
  if (state && state->bulk) next = std::max(next, state->bulk->next_id);
  std::optional<uint64_t> floor = state ? state->id_floor : std::nullopt;
  if (!floor && db_path) {
    NYVALO_ASSIGN_OR_RETURN(const auto manifest, persist::load_manifest_if_present(*db_path, table));
    floor = tables_.at(table).id_floor = manifest ? next_id_after_segments(*manifest) : 0;
  }
  if (floor) next = std::max(next, *floor);
  return next;
}

void DagRunner::raise_id_floor(std::string_view table, uint64_t next) {
  std::optional<uint64_t>& floor = tables_.at(table).id_floor;
  floor = floor ? std::max(*floor, next) : next;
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
  // Blocks run at once; each stops at its first refusal, and the refusal of the earliest document
  // is the answer, as a walk in document order would give.
  std::mutex refusal_mutex;
  size_t refused_at = docs.size();
  std::string refusal;
  persist::for_row_blocks(docs.size(), [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      for (auto& [key, value] : docs[i].metadata) {
        Result<std::optional<std::string>> canonical = declared.canonical(key, value);
        if (!canonical) {
          const std::lock_guard lock(refusal_mutex);
          if (i < refused_at) {
            refused_at = i;
            refusal = std::move(canonical).error().message;
          }
          return;
        }
        if (*canonical && **canonical != value) value = **std::move(canonical);
      }
    }
  });
  if (refused_at < docs.size()) return Err(std::move(refusal));
  return {};
}

Result<std::optional<size_t>> DagRunner::check_documents(std::string_view table,
                                                          std::span<index::IngestDoc> docs) const {
  if (Status values = canonicalize_documents(table, docs); !values) {
    return Err(ErrorKind::kInvalidValue, std::move(values).error().message);
  }
  auto vector_of = [](const index::IngestDoc& doc) -> const auto& { return doc.vector; };
  Result<std::optional<size_t>> dim = check_vector_lengths(table, docs, vector_of);
  if (!dim) return Err(ErrorKind::kInvalidInput, std::move(dim).error().message);
  if (Status finite = check_finite_vectors(docs, vector_of); !finite) {
    return Err(ErrorKind::kInvalidInput, std::move(finite).error().message);
  }
  return *dim;
}

Result<uint64_t> DagRunner::add_documents(std::string_view table, std::vector<index::IngestDoc> docs) {
  NYVALO_TRY(prepare_table_write(table));
  if (docs.empty()) return uint64_t{0};
  NYVALO_ASSIGN_OR_RETURN(const std::optional<size_t> dim, check_documents(table, docs));
  corpus().ensure_table(table);
  NYVALO_ASSIGN_OR_RETURN(const uint64_t first, next_document_id(table));
  if (docs.size() > kNoMoreIds - first) return Err(base::format_text(kIdsExhausted, table));
  if (!db_path) return add_in_memory(table, first, std::move(docs));
  NYVALO_ASSIGN_OR_RETURN(const bool straight_to_segment, adds_straight_to_segment(table));
  if (straight_to_segment) return add_to_segment(table, first, std::move(docs), dim);
  return add_through_memory(table, first, std::move(docs));
}

Result<bool> DagRunner::adds_straight_to_segment(std::string_view table) const {
  if (bulk_ingest_active(table)) return true;
  return persist::table_kept_in_segments(root(), table, &caches);
}

Result<uint64_t> DagRunner::add_to_segment(std::string_view table, uint64_t first, std::vector<index::IngestDoc> docs,
                                            std::optional<size_t> dim) {
  const bool bulk = bulk_ingest_active(table);
  const index::IngestFlags flags = bulk ? index::IngestFlags::all() : index::IngestFlags{};
  const uint64_t written = docs.size();
  Result<uint64_t> flushed = persist::flush_ingest_batch_disk_only(*db_path, table, first, std::move(docs), flags);
  if (!flushed) {
    if (!committed_from(*db_path, table, first)) return std::unexpected(std::move(flushed).error());
    report_after_commit(*db_path, table, caches, flushed.error().message);
  }
  const uint64_t next = first + written;
  if (TableState* state = tables_.find(table); state && state->bulk) {
    state->bulk->next_id = std::max(state->bulk->next_id, next);
    state->bulk->written_ids.insert_run(first, written);
    if (dim) state->bulk->vector_dim = dim;
  }
  raise_id_floor(table, next);
  return written;
}

Result<uint64_t> DagRunner::add_in_memory(std::string_view table, uint64_t first, std::vector<index::IngestDoc> docs) {
  corpus().reserve_next_id(table, first);
  const uint64_t since = corpus().next_id(table);
  // Bulk mode in memory keeps the documents with every index step left out.
  const index::IngestFlags flags = bulk_ingest_active(table) ? index::IngestFlags::all() : index::IngestFlags{};
  const uint64_t added = corpus().add_documents(table, std::move(docs), segment_parallelism(table), flags);
  if (added == 0) return Err(base::format_text(kIdsExhausted, table));
  raise_id_floor(table, since + added);
  return added;
}

// The batch is written as its segment (then the compaction offer) while it enters the corpus
// beside the write: the rows are copies, and the write reads nothing of the corpus. A segment that
// never reached the manifest fails the add, and the batch leaves the corpus again (graphs that took
// its rows are rebuilt); its ids stay used. After the commit the documents are on disk: a later
// failure is reported with the table-level files written again from memory where that still works.
// No search runs before the add returns, so none sees the batch early.
Result<uint64_t> DagRunner::add_through_memory(std::string_view table, uint64_t first,
                                                std::vector<index::IngestDoc> docs) {
  const uint32_t shards = segment_parallelism(table);
  corpus().reserve_next_id(table, first);
  const uint64_t since = corpus().next_id(table);
  const uint64_t count = docs.size();
  if (count > kNoMoreIds - since) return Err(base::format_text(kIdsExhausted, table));
  raise_id_floor(table, since + count);
  const bool learned =
      std::any_of(docs.begin(), docs.end(), [](const index::IngestDoc& doc) { return doc.sparse.has_value(); });
  const index::TableCorpus& held = *corpus().table(table);
  const bool was_empty = held.doc_count() == 0 && !held.has_vectors();

  const AddSides sides = add_beside_segment_write(table, since, std::move(docs), shards);
  const bool committed = sides.write.segment || committed_from(*db_path, table, since);
  if (sides.corpus_failure) {
    // The corpus holds some part of the batch: the table is read from disk again, which holds it
    // whole once the segment was committed and not at all otherwise.
    reload_table_after_failed_add(table, sides.corpus_failure);
    if (!committed) std::rethrow_exception(sides.corpus_failure);
  } else if (!committed) {
    forget_batch(table, since, count, was_empty);
    return std::unexpected(sides.write.segment.error());
  } else {
    corpus().remove_documents(table, sides.write.aside.forgotten_ids);
  }
  storage::crash_point("flush.add_joined");
  finish_added_segment(table, sides.write, shards, learned);
  return count;
}

DagRunner::AddSides DagRunner::add_beside_segment_write(std::string_view table, uint64_t since,
                                                        std::vector<index::IngestDoc> docs, uint32_t shards) {
  const index::TableCorpus& held = *corpus().table(table);
  const bool vectors_in_memory = held.has_vectors() || std::any_of(docs.begin(), docs.end(), [](const auto& doc) {
                                   return doc.vector && !doc.vector->empty();
                                 });
  std::vector<storage::columnar::ColumnarDoc> rows = persist::rows_copied_from_documents(since, docs);
  // The texts are tokenized once, for the segment's BM25 file and the table's BM25 index alike
  // (both take every document of the batch, in id order).
  std::vector<std::string_view> texts(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) texts[i] = rows[i].text;
  const index::sparse::batch::TokenizedBatch tokenized = index::sparse::batch::tokenize_batch(texts);
  texts = {};
  // No shard graph is built while the table graph holds every vector (searches walk it).
  index::IngestFlags corpus_flags;
  corpus_flags.defer_segment_graphs = true;
  AddSides sides;
  // Each side runs isolated, so that neither waits inside the other: the graph insertion never
  // takes up a piece of the write, and the write (on this thread) never takes up the corpus update
  // while it waits for its own pieces. Neither side lets an exception out: a failed side is
  // recorded, and the corpus update is waited for to its end (leaving the group early would cancel
  // it half way).
  tbb::task_group group;
  group.run([&] {
    try {
      tbb::this_task_arena::isolate(
          [&] { corpus().add_documents(table, std::move(docs), shards, corpus_flags, &tokenized); });
    } catch (...) {
      sides.corpus_failure = std::current_exception();
    }
  });
  try {
    tbb::this_task_arena::isolate([&] {
      persist::write_add_segment(*db_path, table, std::span<storage::columnar::ColumnarDoc>(rows), since, {},
                                 vectors_in_memory, &caches, sides.write, &tokenized);
    });
  } catch (const std::bad_alloc& e) {
    sides.write.segment = Err(ErrorKind::kOutOfMemory, e.what());
  } catch (const std::exception& e) {
    sides.write.segment = Err(e.what());
  } catch (...) {
    sides.write.segment = Err("unknown failure");
  }
  rows = {};
  group.wait();
  return sides;
}

void DagRunner::forget_batch(std::string_view table, uint64_t first, uint64_t count, bool was_empty) {
  try {
    forget_unwritten_batch(corpus(), table, first, count, was_empty);
  } catch (...) {
    reload_table_after_failed_add(table, std::current_exception());
  }
}

void DagRunner::reload_table_after_failed_add(std::string_view table, const std::exception_ptr& failure) {
  std::string why = "unknown failure";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
  }
  forget_table(table, Forget::kRows);
  Result<uint64_t> loaded = Err("");
  try {
    loaded = persist::load_table(*db_path, table, corpus(), &caches);
  } catch (const std::exception& e) {
    loaded = Err(e.what());
  }
  if (loaded) return;
  // Neither the rows in memory nor those on disk can be vouched for until the next open.
  forget_table(table, Forget::kRows);
  tables_.at(table).load_failure = base::format_text(
      "table {} cannot be read again after an add failed ({}): {}; open the database again", table, why,
      loaded.error());
}

void DagRunner::finish_added_segment(std::string_view table, const persist::AddSegmentWrite& write, uint32_t shards,
                                     bool learned) {
  Result<persist::TableFiles> flushed =
      !write.segment     ? Result<persist::TableFiles>(std::unexpected(write.segment.error()))
      : !write.compacted ? Result<persist::TableFiles>(std::unexpected(write.compacted.error()))
                         : persist::finish_table_files(*db_path, table, corpus(), shards, {}, learned);
  if (flushed) {
    note_table_files_pending(table, *flushed == persist::TableFiles::kPending);
  } else {
    report_after_commit(*db_path, table, caches, flushed.error().message);
    note_table_files_pending(table, !persist::save_table_indexes(*db_path, table, corpus(), shards));
  }
}

}  // namespace nyvalo::engine
