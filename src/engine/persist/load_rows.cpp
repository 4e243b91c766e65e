#include "engine/persist/load_rows.h"

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_sort.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>
#include "base/clock.h"
#include "base/diagnostic.h"
#include "base/file_io.h"
#include "base/heap_release.h"
#include "base/mapped_file.h"
#include "base/os_error.h"
#include "base/text_format.h"
#include "base/utf8.h"
#include "engine/index_build/build_settings.h"
#include "engine/index_build/index_coverage.h"
#include "engine/index_build/index_files.h"
#include "engine/persist/reads.h"
#include "engine/index_build/table_indexes.h"
#include "engine/persist/table_settings.h"
#include "engine/persist/tombstones.h"
#include "engine/index_build/vector_snapshots.h"
#include "index/dense/diskann.h"
#include "index/dense/diskann_codec.h"
#include "index/dense/hnsw_codec.h"
#include "index/dense/snapshot_blob.h"
#include "index/sparse/bm25_nbm3.h"
#include "storage/columnar/arrow_util.h"
#include "storage/columnar/reader.h"
#include "engine/index_build/segment_bm25_build.h"
#include "storage/crash_point.h"
#include "storage/table_paths.h"
#include "storage/wal.h"

namespace nyvalo::engine::persist {

namespace {

// Row lookup into a segment's vector file: rows usually meet the file's ids in order, so a cursor
// answers them; an id met out of order falls back to a hash index built once.
struct SnapshotLookup {
  explicit SnapshotLookup(const SegmentVectorFile* f) : file(f) {}

  const SegmentVectorFile* file = nullptr;
  size_t cursor = 0;
  std::unordered_map<uint64_t, size_t> by_id;
  bool indexed = false;

  std::span<const float> find(uint64_t id) {
    if (file == nullptr || file->dim == 0) return {};
    const size_t rows = file->ids.size();
    if (cursor < rows && file->ids[cursor] == id) return file->row(cursor++);
    if (!indexed) {
      by_id.reserve(rows);
      for (size_t i = 0; i < rows; ++i) by_id.emplace(file->ids[i], i);
      indexed = true;
    }
    const auto it = by_id.find(id);
    return it == by_id.end() ? std::span<const float>() : file->row(it->second);
  }
};

}  // namespace

uint64_t store_segment_rows(const Path& root, std::string_view table, index::CorpusStore& corpus,
                            StorageCaches* caches, std::span<SegmentLoad> loads, bool distinct_ids, uint32_t shards) {
  // A row's vector: its segment's vector file, else the table-wide map (built once a row misses
  // its own), else the one its row holds.
  std::optional<std::unordered_map<uint64_t, std::span<const float>>> table_vectors;
  std::optional<dense::VectorSnapshot> table_vector_file;
  auto table_vector = [&](uint64_t id) -> std::span<const float> {
    if (!table_vectors) {
      table_vectors.emplace();
      for (const SegmentLoad& load : loads) {
        if (!load.vectors || load.vectors->dim == 0) continue;
        for (size_t r = 0; r < load.vectors->ids.size(); ++r) table_vectors->emplace(load.vectors->ids[r], load.vectors->row(r));
      }
      if (table_vectors->empty()) {
        table_vector_file = derived_or_absent(load_table_vector_sidecar(root, table, caches),
                                              table_vectors_bin_path(root, table));
        if (table_vector_file && table_vector_file->dim > 0) {
          const dense::VectorSnapshot& file = *table_vector_file;
          for (size_t r = 0; r < file.complete_rows(); ++r) {
            table_vectors->emplace(file.ids[r], std::span<const float>(file.data).subspan(r * file.dim, file.dim));
          }
        }
      }
    }
    const auto it = table_vectors->find(id);
    return it == table_vectors->end() ? std::span<const float>() : it->second;
  };

  uint64_t stored = 0;
  // Rows still to store: the vector store readies room for them once it knows their length.
  uint64_t to_store = 0;
  for (const SegmentLoad& load : loads) to_store += load.rows->size();
  if (to_store > 0) corpus.ensure_table(table).docs.reserve(corpus.ensure_table(table).docs.size() + to_store);
  bool vectors_reserved = false;
  // A row's vector, found as below for each row in turn.
  auto vector_of_row = [&](SegmentLoad& load, SnapshotLookup& own, size_t r) -> std::span<const float> {
    const ColumnarDoc& row = (*load.rows)[r];
    if (load.vectors_in_file) return load.vectors->row(r);
    std::span<const float> vector = own.find(row.id);
    // A row that carries its vector in the segment never takes one from another file.
    if (vector.empty() && !(row.embedding && !row.embedding->empty())) vector = table_vector(row.id);
    return vector;
  };
  // Distinct ids into a table that holds none (every open of a sound table) are stored at once:
  // the id map fills in the order of its buckets.
  index::TableCorpus* fresh = corpus.table(table);
  if (to_store > 0 && distinct_ids && fresh != nullptr && fresh->docs.empty() && !fresh->columns.built) {
    std::vector<uint64_t> ids;
    std::vector<std::span<const float>> vectors;
    std::vector<std::pair<SegmentLoad*, size_t>> where;
    ids.reserve(to_store);
    vectors.reserve(to_store);
    where.reserve(to_store);
    for (SegmentLoad& load : loads) {
      SnapshotLookup own(load.vectors ? &*load.vectors : nullptr);
      std::vector<ColumnarDoc>& rows = *load.rows;
      for (size_t r = 0; r < rows.size(); ++r) {
        std::span<const float> vector = vector_of_row(load, own, r);
        // The row's own vector is copied into the store before the row is handed over.
        if (vector.empty() && rows[r].embedding) vector = *rows[r].embedding;
        ids.push_back(rows[r].id);
        vectors.push_back(vector);
        where.emplace_back(&load, r);
      }
    }
    // The rows' metadata goes into the store's columns as the segment reads made them; when they
    // cannot take them (too many fields), into maps of the documents' own.
    std::vector<const index::ColumnRun*> runs;
    for (const SegmentLoad& load : loads) {
      for (const index::ColumnRun& run : load.metadata) runs.push_back(&run);
    }
    bool done = fresh->insert_stored_rows(
        ids, vectors, shards,
        [&](size_t i) { return columnar_to_ingest(std::move((*where[i].first->rows)[where[i].second])); }, runs);
    if (!done) {
      done = fresh->insert_stored_rows(ids, vectors, shards,
                                       [&](size_t i) { return ingest_row(*where[i].first, where[i].second); });
    }
    if (done) {
      stored = to_store;
      for (SegmentLoad& load : loads) {
        load.rows = std::vector<ColumnarDoc>{};
        load.metadata = {};
        load.rows_stored = true;
      }
    }
  }
  for (SegmentLoad& load : loads) {
    if (load.rows_stored) continue;
    SnapshotLookup own(load.vectors ? &*load.vectors : nullptr);
    std::vector<ColumnarDoc>& rows = *load.rows;
    for (size_t r = 0; r < rows.size(); ++r) {
      const uint64_t id = rows[r].id;
      const std::span<const float> vector = vector_of_row(load, own, r);
      index::IngestDoc doc = ingest_row(load, r);
      // The vector goes from the file (or the row) straight into the store, without a copy per row.
      if (!vector.empty()) {
        if (doc.vector && vector.data() != doc.vector->data()) doc.vector.reset();
        corpus.insert_stored(table, id, std::move(doc), shards, vector);
      } else {
        corpus.insert_stored(table, id, std::move(doc), shards);
      }
      ++stored;
      if (!vectors_reserved && !vector.empty()) {
        if (index::TableCorpus* held = corpus.table(table); held != nullptr && held->arena.dim() != 0) {
          held->arena.reserve(to_store - stored);
          vectors_reserved = true;
        }
      }
    }
    load.rows = std::vector<ColumnarDoc>{};
    load.metadata = {};
    load.rows_stored = true;
  }
  if (index::TableCorpus* held = corpus.table(table)) held->arena.drop_reserve();
  return stored;
}

}  // namespace nyvalo::engine::persist
