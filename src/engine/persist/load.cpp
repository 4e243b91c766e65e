#include "engine/persist/load.h"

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
#include "storage/columnar/segment_bm25.h"
#include "storage/crash_point.h"
#include "storage/table_paths.h"
#include "storage/wal.h"

namespace nyvalo::engine::persist {

using storage::SegmentMeta;
using storage::TableManifestFile;
using storage::columnar::ColumnarDoc;
namespace dense = index::dense;
namespace sparse = index::sparse;

namespace {

void warn(const std::string& line) { base::write_diagnostic_line("nyvalo: " + line); }

// "{path}: {reason}": every load error names the file it is about.
std::string about(const Path& path, std::string_view reason) {
  return base::format_text("{}: {}", path.string(), reason);
}

template <class T>
Result<T> named(const Path& path, Result<T> result) {
  if (!result) return Err(about(path, result.error()));
  return result;
}

// How one table load treats its own writes (replayed manifests, checkpoints, rebuilt files).
// Required: a failed write fails the load. Best effort (an open): a failed write is reported and
// the load goes on from what it read, so a read-only or full folder still opens; `unwritten`
// then records that a log replay is not on disk yet.
struct LoadWrites {
  std::string_view table;
  bool best_effort = false;
  bool unwritten = false;

  // A failed write of `path`: the error (required), or a "nyvalo: " line (best effort).
  Status attempt(Status written, const Path& path, bool replay) {
    if (written) return {};
    if (!best_effort) return Err(about(path, written.error()));
    warn(base::format_text("table {}: cannot write {} ({}); opened from what was read", table, path.string(),
                           written.error()));
    if (replay) unwritten = true;
    return {};
  }
};

// A deleted-id file that could not be pruned only costs counts until the next open: reported.
void warn_unpruned(std::string_view table, const Result<uint64_t>& pruned) {
  if (!pruned) warn(base::format_text("cannot prune the deleted ids of table {}: {}", table, pruned.error()));
}

// A derived index file that is present but does not load counts as absent, with a line on
// standard error: it is rebuilt from the rows instead of failing the open.
template <class T>
std::optional<T> derived_or_absent(MaybeResult<T> loaded, const Path& path) {
  if (!loaded) {
    warn(base::format_text("index file {} does not load ({}); treated as absent", path.string(), loaded.error()));
    return std::nullopt;
  }
  return std::move(*loaded);
}

template <class T, class Load>
std::optional<T> load_derived(const Path& path, Load&& load) {
  if (!is_present(path)) return std::nullopt;
  Result<T> loaded = load(path);
  if (!loaded) return derived_or_absent<T>(std::unexpected(loaded.error()), path);
  return std::move(*loaded);
}

// Merges per-segment snapshots in list order; NYVALO_BM25_INTERNER picks the procedure ("1" or
// "true" in any case: interned; another value: tree; unset: interned from 8 snapshots on).
std::optional<sparse::Bm25Snapshot> merge_segment_snapshots(std::vector<sparse::Bm25Snapshot> snapshots) {
  bool interned = snapshots.size() >= 8;
  if (const char* value = std::getenv("NYVALO_BM25_INTERNER"); value != nullptr && base::utf8::is_valid(value)) {
    const std::string_view text(value);
    interned = text == "1" || (text.size() == 4 && (text[0] | 0x20) == 't' && (text[1] | 0x20) == 'r' &&
                               (text[2] | 0x20) == 'u' && (text[3] | 0x20) == 'e');
  }
  return interned ? sparse::Bm25Snapshot::merge_snapshots_interned(std::move(snapshots))
                  : sparse::Bm25Snapshot::merge_snapshots_tree(std::move(snapshots));
}

// Runs body(i) for i in [0, n) on a pool of ingest_thread_count() threads built for the call.
template <class Body>
void run_on_ingest_pool(size_t n, Body&& body) {
  tbb::task_arena arena(static_cast<int>(ingest_thread_count()));
  arena.execute([&] {
    tbb::parallel_for(size_t{0}, n, [&](size_t i) { body(i); }, tbb::simple_partitioner());
  });
}

uint64_t file_size_or_zero(const Path& path) {
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<uint64_t>(size);
}

// The manifest entry of a listed segment; none when the manifest has no metadata for it.
const SegmentMeta* entry_of(const TableManifestFile& manifest, std::string_view name) {
  for (const SegmentMeta& meta : manifest.segment_meta) {
    if (meta.file == name) return &meta;
  }
  return nullptr;
}

// A segment file whose row count or ids disagree with its manifest entry is not the file the
// manifest listed (another table's segment put in its place, a file cut short): its table is
// refused, naming the file, rather than answering foreign rows or missing its own. An entry that
// records neither (all zero: a segment listed before its metadata was kept) is not checked; a
// count of 0 checks the ids alone.
Status check_segment_matches_entry(const Path& path, const SegmentMeta* meta, uint64_t rows,
                                   std::optional<std::pair<uint64_t, uint64_t>> ids) {
  if (meta == nullptr || (meta->row_count == 0 && meta->min_id == 0 && meta->max_id == 0)) return {};
  if (meta->row_count != 0 && meta->row_count != rows) {
    return Err(about(path, base::format_text("segment holds {} rows where manifest.json records {}", rows,
                                             meta->row_count)));
  }
  if (ids && (ids->first < meta->min_id || ids->second > meta->max_id)) {
    return Err(about(path, base::format_text("segment holds ids {}..{} outside the range {}..{} manifest.json records",
                                             ids->first, ids->second, meta->min_id, meta->max_id)));
  }
  return {};
}

// Smallest and largest id of rows read; none without rows.
std::optional<std::pair<uint64_t, uint64_t>> id_bounds_of(std::span<const ColumnarDoc> rows) {
  if (rows.empty()) return std::nullopt;
  std::pair<uint64_t, uint64_t> bounds{rows.front().id, rows.front().id};
  for (const ColumnarDoc& row : rows) {
    bounds.first = std::min(bounds.first, row.id);
    bounds.second = std::max(bounds.second, row.id);
  }
  return bounds;
}

// Why a segment's BM25 file was not built from these rows (empty when it may have been): its
// document count differs, or it names a document the segment does not hold (another table's
// file, postings that decode to other ids).
std::string bm25_file_disagreement(const sparse::Bm25Snapshot& snapshot, std::span<const uint64_t> row_ids) {
  if (snapshot.doc_count != row_ids.size()) {
    return base::format_text("it counts {} documents where the segment holds {} rows", snapshot.doc_count,
                             row_ids.size());
  }
  std::vector<uint64_t> ids(row_ids.begin(), row_ids.end());
  if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
  for (const auto& [id, length] : snapshot.doc_lengths) {
    if (!std::binary_search(ids.begin(), ids.end(), id)) {
      return base::format_text("it names document {}, which the segment does not hold", id);
    }
  }
  return {};
}

// A segment's vector file as the load reads it: the rows of the mapped file in place, or (a file
// whose lists cannot be read in place, or one rebuilt from the segment) a copy. The map is held
// for the load only. `verified`: the file is of the checked layout and its checksum holds for
// this table and segment, so its rows may stand in for the segment's own vectors.
struct SegmentVectorFile {
  base::MappedFile map;
  std::optional<dense::VectorSnapshot> copy;
  uint32_t dim = 0;
  std::span<const uint64_t> ids;
  const float* data = nullptr;  // ids.size() rows of dim values
  bool verified = false;

  std::span<const float> row(size_t i) const { return {data + i * dim, dim}; }

  static SegmentVectorFile of_copy(dense::VectorSnapshot snapshot) {
    SegmentVectorFile file;
    file.copy = std::move(snapshot);
    file.dim = file.copy->dim;
    file.ids = std::span<const uint64_t>(file.copy->ids).first(file.copy->complete_rows());
    file.data = file.copy->data.data();
    return file;
  }
};

// Why a segment's raw-vector file does not hold the vectors of these rows (empty when it does):
// every row that carries a vector in the segment must find the same bits in the file, and the
// file holds no other row. The rows' vectors are read with them, so the check costs one
// comparison per value.
std::string vector_file_disagreement(const SegmentVectorFile& file, std::span<const ColumnarDoc> rows) {
  size_t with_vector = 0;
  std::unordered_map<uint64_t, size_t> by_id;
  const size_t complete = file.ids.size();
  size_t cursor = 0;
  for (const ColumnarDoc& row : rows) {
    if (!row.embedding || row.embedding->empty()) continue;
    ++with_vector;
    size_t at = complete;
    if (cursor < complete && file.ids[cursor] == row.id) {
      at = cursor++;
    } else {
      if (by_id.empty()) {
        by_id.reserve(complete);
        for (size_t i = 0; i < complete; ++i) by_id.emplace(file.ids[i], i);
      }
      if (const auto it = by_id.find(row.id); it != by_id.end()) at = it->second;
    }
    if (at == complete) return base::format_text("it has no vector for row {}", row.id);
    if (row.embedding->size() != file.dim ||
        std::memcmp(row.embedding->data(), file.data + at * file.dim, file.dim * sizeof(float)) != 0) {
      return base::format_text("its vector for row {} differs from the segment's", row.id);
    }
  }
  if (with_vector != file.ids.size()) {
    return base::format_text("it holds {} vectors where the segment's rows carry {}", file.ids.size(), with_vector);
  }
  return {};
}

// The segment's vector file mapped, its structure checked and, for the checked layout, its
// checksum verified; none when it is absent or does not load (`failure` then says why).
std::optional<SegmentVectorFile> read_segment_vector_file(const Path& root, std::string_view table,
                                                          std::string_view segment, std::string& failure) {
  const Path path = segment_vectors_bin_path(root, table, segment);
  if (!is_present(path)) return std::nullopt;
  SegmentVectorFile file;
  Result<base::MappedFile> map = base::MappedFile::open(path);
  if (!map) {
    failure = map.error();
    return std::nullopt;
  }
  file.map = std::move(*map);
  if (auto view = dense::vector_codec::view_snapshot(file.map.bytes())) {
    file.dim = view->dim;
    file.ids = view->ids;
    file.data = view->data;
    file.verified = dense::vector_codec::checksum_verifies(*view, segment_vector_owner(table, segment));
    return file;
  }
  Result<dense::VectorSnapshot> decoded = dense::vector_codec::decode_snapshot(file.map.bytes());
  if (!decoded) {
    failure = decoded.error();
    return std::nullopt;
  }
  return SegmentVectorFile::of_copy(std::move(*decoded));
}

// One present segment of a merged load: its rows, its BM25 snapshot (from its file, or built from
// the rows when the file is absent or does not decode) and its vector file. When that file is
// verified and holds the vector of every row in row order, the rows are read without theirs
// (`vectors_in_file`); otherwise the rows are read whole and the file is compared with them, and
// `rewrite_vectors` asks for it to be written again (rebuilt from the rows, in the checked layout).
struct SegmentLoad {
  std::string name;
  Path path;
  const SegmentMeta* meta = nullptr;
  Result<std::vector<ColumnarDoc>> rows = std::vector<ColumnarDoc>{};
  std::optional<sparse::Bm25Snapshot> bm25;
  std::optional<SegmentVectorFile> vectors;
  bool vectors_in_file = false;
  bool rewrite_vectors = false;
  std::string vectors_failure;  // why the present vector file was not used (empty: it was, or is absent)
  // The rows' ids in row order, kept once the rows went into the store (`rows_stored`; `rows`
  // is then empty) for a BM25 file still to be checked against them.
  std::vector<uint64_t> ids;
  bool rows_stored = false;
};

bool same_ids(std::span<const ColumnarDoc> rows, std::span<const uint64_t> ids) {
  if (rows.size() != ids.size()) return false;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].id != ids[i]) return false;
  }
  return true;
}

// The segment's rows: without their vectors when the verified vector file holds one for each row
// in row order (its rows are then the rows' vectors), else whole.
Result<std::vector<ColumnarDoc>> read_segment_rows(SegmentLoad& load) {
  // A segment without a vector file (an add's, not yet merged) gives the vectors of its own
  // column, read into one block, so that no row carries a vector of its own into the store. A
  // column that does not read is left to the whole read below, which reports it.
  if (!load.vectors && load.vectors_failure.empty()) {
    if (Result<std::optional<dense::VectorSnapshot>> column = segment_file_vectors(load.path); column && *column) {
      load.vectors = SegmentVectorFile::of_copy(std::move(**column));
      load.vectors->verified = true;  // the segment's own vectors
    }
  }
  if (load.vectors && load.vectors->verified && load.vectors->dim > 0 && !load.vectors->ids.empty()) {
    storage::columnar::reader::RowProjection without_vectors;
    without_vectors.embedding = false;
    Result<std::vector<ColumnarDoc>> rows = named(load.path, storage::columnar::reader::read_segment(load.path, without_vectors));
    if (!rows) return rows;
    if (same_ids(*rows, load.vectors->ids)) {
      load.vectors_in_file = true;
      return rows;
    }
  }
  return named(load.path, storage::columnar::reader::read_segment(load.path));
}

// A vector file not taken as the rows' vectors, checked against the rows read whole: one that
// does not load or does not hold their vectors bit for bit is replaced by the rows' own (and
// written again), so a damaged file never stands in for the segment's vectors; one that holds them
// but is of the older layout, or whose checksum alone fails, is written again in the checked
// layout so that the next open reads it in place. A missing file stays missing (a segment whose
// index build was deferred has none until the build).
void check_segment_vectors(SegmentLoad& load) {
  if (load.vectors_in_file) return;
  if (load.vectors) {
    load.vectors_failure = vector_file_disagreement(*load.vectors, *load.rows);
    if (load.vectors_failure.empty()) {
      if (load.vectors->verified) return;
      load.rewrite_vectors = true;
    }
  } else if (load.vectors_failure.empty()) {
    return;  // absent
  }
  load.rewrite_vectors = true;
  std::optional<dense::VectorSnapshot> rebuilt = snapshot_for_columnar_vectors(*load.rows);
  load.vectors.reset();
  if (rebuilt) load.vectors = SegmentVectorFile::of_copy(std::move(*rebuilt));
}

// Reads one segment's BM25 snapshot; a missing or damaged file is rebuilt from the rows (read
// again when they went into the store already) and written again (a failure to write is only
// reported: the snapshot is still used). A segment that can no longer be read fails its load.
void load_segment_bm25(const Path& root, std::string_view table, SegmentLoad& load) {
  if (!load.rows) return;
  const std::span<const uint64_t> ids = load.ids;
  const Path bm25_path = segment_bm25_bin_path(root, table, load.name);
  if (is_present(bm25_path)) {
    auto loaded = load_bm25_snapshot_mmap(bm25_path, nullptr);
    if (loaded) {
      std::string disagreement = bm25_file_disagreement(*loaded, ids);
      if (disagreement.empty()) {
        load.bm25 = std::move(*loaded);
        return;
      }
      loaded = std::unexpected(std::move(disagreement));
    }
    warn(base::format_text("index file {} does not load ({}); rebuilt from the segment", bm25_path.string(),
                           loaded.error()));
  }
  if (load.rows_stored) {
    Result<std::vector<ColumnarDoc>> again = named(load.path, storage::columnar::reader::read_segment(load.path));
    if (!again) {
      load.rows = std::unexpected(std::move(again).error());
      return;
    }
    load.bm25 = storage::columnar::reader::bm25_snapshot_from_documents(*again);
  } else {
    load.bm25 = storage::columnar::reader::bm25_snapshot_from_documents(*load.rows);
  }
  if (Status saved = save_segment_bm25_sidecar(root, table, load.name, *load.bm25); !saved) {
    warn(base::format_text("cannot write {}: {}", bm25_path.string(), saved.error()));
  }
}

// Reads one segment's rows and, with `bm25`, its BM25 snapshot.
void load_segment(const Path& root, std::string_view table, SegmentLoad& load, bool bm25) {
  load.vectors = read_segment_vector_file(root, table, load.name, load.vectors_failure);
  load.rows = read_segment_rows(load);
  if (!load.rows) return;
  if (Status matches = check_segment_matches_entry(load.path, load.meta, load.rows->size(), id_bounds_of(*load.rows));
      !matches) {
    load.rows = std::unexpected(std::move(matches).error());
    return;
  }
  check_segment_vectors(load);
  load.ids.reserve(load.rows->size());
  for (const ColumnarDoc& row : *load.rows) load.ids.push_back(row.id);
  if (bm25) load_segment_bm25(root, table, load);
}

// Whether bm25.bin may stand in for the merge of the segments' BM25 files: the coverage record
// names these segments and shards and carries the file's checksum, and every segment still has
// its own BM25 file (a missing one is rebuilt by the merge's path).
bool table_bm25_may_serve(const Path& root, std::string_view table, const TableManifestFile& manifest,
                          uint32_t shards, const std::optional<TableIndexCoverage>& record) {
  if (!record || record->bm25_checksum == 0 || record->segments != manifest.segments || record->shards != shards) {
    return false;
  }
  if (!is_present(bm25_table_bin_path(root, table))) return false;
  return std::all_of(manifest.segments.begin(), manifest.segments.end(), [&](const std::string& name) {
    return is_present(segment_bm25_bin_path(root, table, name));
  });
}

// bm25.bin as an open takes it: the index built from it, and what it indexes.
struct TableBm25File {
  sparse::Bm25Index index;
  uint32_t doc_count = 0;
  std::vector<uint64_t> ids;  // the documents it has a length for, ascending
};

// bm25.bin decoded and built, when it carries the checksum the coverage record holds for it (the
// decode then checks that checksum against the bytes); none otherwise.
std::optional<TableBm25File> recorded_table_bm25(const Path& root, std::string_view table, uint64_t checksum) {
  Result<base::MappedFile> map = base::MappedFile::open(bm25_table_bin_path(root, table));
  if (!map || sparse::nbm3_checksum(map->bytes()) != checksum) return std::nullopt;
  Result<sparse::Bm25Snapshot> snapshot = sparse::snapshot_from_nbm3(map->bytes());
  if (!snapshot) return std::nullopt;
  TableBm25File file;
  file.doc_count = snapshot->doc_count;
  file.ids.reserve(snapshot->doc_lengths.size());
  for (const auto& [id, length] : snapshot->doc_lengths) file.ids.push_back(id);
  std::sort(file.ids.begin(), file.ids.end());
  file.index = sparse::Bm25Index::from_snapshot(std::move(*snapshot));
  return file;
}

// bm25.bin's read and decode, run as a task of a pool of ingest_thread_count() threads while the
// caller goes on; its parallel decode stays within that pool. The task runs on the work pool's
// threads, which the module prepares before any call (a thread started for the read could not get
// its thread-local memory once the process is short of it). A failure of the read (an allocation)
// leaves no result, as a refused file does. Owned by one load; waits for the task when it ends.
class TableBm25Read {
 public:
  TableBm25Read() : arena_(static_cast<int>(ingest_thread_count())) {}
  TableBm25Read(const TableBm25Read&) = delete;
  TableBm25Read& operator=(const TableBm25Read&) = delete;
  ~TableBm25Read() { wait(); }

  void start(const Path& root, std::string_view table, uint64_t checksum) {
    arena_.execute([&] {
      group_.run([this, &root, table, checksum] {
        try {
          result_ = recorded_table_bm25(root, table, checksum);
        } catch (...) {
          result_.reset();
        }
      });
    });
  }
  std::optional<TableBm25File> take() {
    wait();
    return std::move(result_);
  }

 private:
  void wait() {
    arena_.execute([&] { group_.wait(); });
  }

  tbb::task_arena arena_;
  tbb::task_group group_;
  std::optional<TableBm25File> result_;
};

// The ids of the rows read, ascending, and whether no id was read twice.
struct RowIds {
  std::vector<uint64_t> sorted;
  bool distinct = false;
};

RowIds row_ids_of(std::span<const SegmentLoad> loads) {
  RowIds ids;
  size_t total = 0;
  for (const SegmentLoad& load : loads) total += load.ids.size();
  ids.sorted.reserve(total);
  for (const SegmentLoad& load : loads) ids.sorted.insert(ids.sorted.end(), load.ids.begin(), load.ids.end());
  if (!std::is_sorted(ids.sorted.begin(), ids.sorted.end())) tbb::parallel_sort(ids.sorted.begin(), ids.sorted.end());
  ids.distinct = std::adjacent_find(ids.sorted.begin(), ids.sorted.end()) == ids.sorted.end();
  return ids;
}

// Whether bm25.bin indexes exactly the rows read: as many documents as rows, all of them
// `recorded` (the coverage record's count), no id read twice, and every document it has a length
// for among them (a row without a term has none).
bool bm25_indexes_rows(const TableBm25File& file, const RowIds& rows, uint64_t recorded) {
  const uint64_t total = rows.sorted.size();
  if (!rows.distinct || total != recorded || file.doc_count != total || file.ids.size() > total) return false;
  return std::includes(rows.sorted.begin(), rows.sorted.end(), file.ids.begin(), file.ids.end());
}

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

// Ids handed out after a load start above every id the manifest or the deleted-id file has seen,
// so that no id is used twice (a deleted id reused would be hidden at once).
void reserve_ids_above(index::CorpusStore& corpus, std::string_view table, const TableManifestFile& manifest,
                       const std::set<uint64_t>& deleted) {
  std::optional<uint64_t> highest = manifest.largest_known_id();
  if (!deleted.empty() && (!highest || *highest < *deleted.rbegin())) highest = *deleted.rbegin();
  if (!highest) return;
  corpus.reserve_next_id(table, *highest == std::numeric_limits<uint64_t>::max() ? *highest : *highest + 1);
}

// Writes a graph the corpus rebuilt, unless it has no node.
Status write_graph(const Path& path, const std::optional<dense::HnswIndex>& graph, bool diskann) {
  if (!graph || graph->size() == 0) return {};
  return diskann ? dense::diskann_codec::write_index_file(path, *graph, kTableGraphRows)
                 : dense::hnsw_codec::write_index_file(path, *graph, kTableGraphRows);
}

// The learned-sparse postings of rows the corpus holds: a file written before a merge dropped
// deleted rows must not bring them back. Weights live only in that file, so it is kept, not rebuilt.
void keep_held_postings(sparse::SparseSnapshot& snapshot, const index::TableCorpus& held) {
  std::unordered_set<uint64_t> ids;
  for (auto& [term, list] : snapshot.postings) {
    size_t kept = 0;
    for (size_t i = 0; i < list.ids.size(); ++i) {
      if (!held.docs.contains(list.ids[i])) continue;
      list.ids[kept] = list.ids[i];
      list.weights[kept] = list.weights[i];
      ids.insert(list.ids[i]);
      ++kept;
    }
    list.ids.resize(kept);
    list.weights.resize(kept);
  }
  std::erase_if(snapshot.postings, [](const auto& entry) { return entry.second.empty(); });
  snapshot.doc_count = static_cast<uint32_t>(std::min<size_t>(ids.size(), UINT32_MAX));
}

// The table's learned-sparse weights from sparse.bin, their only copy: a file that does not
// decode (its checksum, another table's name), one missing where the coverage record says it was
// written with the current files, or one naming rows the table does not hold while those files
// are current (a file of the first layout, without a checksum) refuses the table naming it.
MaybeResult<sparse::SparseSnapshot> checked_learned_sparse(const Path& root, std::string_view table,
                                                           const index::CorpusStore& corpus, StorageCaches* caches,
                                                           bool current) {
  const Path path = sparse_table_bin_path(root, table);
  NYVALO_ASSIGN_OR_RETURN(auto learned, named(path, load_sparse_sidecar(root, table, caches)));
  if (!current) return learned;
  if (!learned) {
    const std::optional<TableIndexCoverage> coverage = read_table_index_coverage(root, table);
    if (coverage && coverage->learned_sparse) {
      return Err(about(path, "missing, though the table's index files were written with it; the learned-sparse "
                             "weights have no other copy"));
    }
    return learned;
  }
  const index::TableCorpus* held = corpus.table(table);
  for (const auto& [term, list] : learned->postings) {
    for (const uint64_t id : list.ids) {
      if (held == nullptr || !held->docs.contains(id)) {
        return Err(about(path, base::format_text("names row {}, which the table does not hold", id)));
      }
    }
  }
  return learned;
}

// The shard graphs, hnsw.bin and diskann.bin from their files (written from these rows), each
// rebuilt and written when missing, but for shard graphs that wait beside a table graph holding
// every vector. A file that takes its vectors from the rows but was built
// from other ones counts as missing.
Status restore_graphs(const Path& root, std::string_view table, index::CorpusStore& corpus, uint32_t shards,
                      StorageCaches* caches, LoadWrites& writes) {
  const index::TableCorpus* rows = corpus.table(table);
  // Each row is hashed once for every file below that checks it (the rows do not change here).
  dense::RowHashMemo hashes(rows != nullptr ? rows->arena.size() : 0);
  // The shard graphs and diskann.bin are read side by side (the rows do not change below), then
  // taken in order. They are mapped for the read only, not through the index-file cache: it is
  // filled from one thread at a time, and the graphs keep nothing of the files once read.
  std::vector<std::optional<dense::HnswIndex>> shard_graphs(shards);
  MaybeResult<dense::HnswIndex> diskann_file = std::optional<dense::HnswIndex>();
  run_on_ingest_pool(size_t{shards} + 1, [&](size_t task) {
    if (task == shards) {
      diskann_file = load_table_diskann_sidecar(root, table, nullptr, rows, &hashes);
      return;
    }
    const Path path = segment_hnsw_shard_path(root, table, static_cast<uint32_t>(task));
    shard_graphs[task] = load_derived<dense::HnswIndex>(path, [&](const Path& p) {
      return load_graph_mmap(p, index::index_blob::kMagicHnsw, nullptr, rows, &hashes);
    });
  });
  for (uint32_t shard = 0; shard < shards; ++shard) {
    if (shard_graphs[shard]) corpus.restore_segment_hnsw(table, shard, std::move(*shard_graphs[shard]));
  }
  shard_graphs.clear();

  // diskann.bin without hnsw.bin: the two were one graph, stored once.
  const Path hnsw_path = table_hnsw_bin_path(root, table);
  const bool one_graph_file = !is_present(hnsw_path) && is_present(table_diskann_bin_path(root, table));
  if (auto graph = derived_or_absent(load_table_hnsw_sidecar(root, table, caches, rows, &hashes), hnsw_path)) {
    corpus.restore_hnsw(table, std::move(*graph));
  } else if (!one_graph_file && !corpus.has_segment_hnsw(table)) {
    corpus.rebuild_hnsw(table);
    NYVALO_TRY(writes.attempt(write_graph(hnsw_path, corpus.hnsw_snapshot(table), false), hnsw_path, false));
  }

  const Path diskann_path = table_diskann_bin_path(root, table);
  if (auto graph = derived_or_absent(std::move(diskann_file), diskann_path)) {
    corpus.restore_diskann(table, std::move(*graph));
  } else if (auto vectors = derived_or_absent(load_table_vector_sidecar(root, table, caches),
                                              table_vectors_bin_path(root, table))) {
    if (auto built = dense::diskann_codec::build_index_from_snapshot(*vectors); built && built->size() > 0) {
      NYVALO_TRY(writes.attempt(write_graph(diskann_path, built, true), diskann_path, false));
      corpus.restore_diskann(table, std::move(*built));
    }
  } else if (const index::TableCorpus* held = corpus.table(table); held != nullptr && held->doc_count() > 0) {
    corpus.rebuild_diskann(table);
    NYVALO_TRY(writes.attempt(write_graph(diskann_path, corpus.diskann_snapshot(table), true), diskann_path, false));
  }
  if (one_graph_file) corpus.share_diskann_as_table_graph(table);

  // No shard graph file: while the table graph holds every vector the shard graphs wait, as they
  // did when the files were written; else they are built and written.
  if (!corpus.has_segment_hnsw(table) && !corpus.defer_segment_hnsw(table, shards)) {
    corpus.rebuild_segment_hnsw(table, shards);
    if (const index::TableCorpus* held = corpus.table(table)) {
      const Result<std::set<uint32_t>> written = write_segment_graphs(root, table, *held, shards);
      NYVALO_TRY(writes.attempt(written ? Status{} : Status{Err(written.error())}, indexes_dir(root, table), false));
    }
  }
  return {};
}

// The graph files of the last checkpoint, for stale table-level files: a graph whose nodes are
// still exactly the rows' vectors up to its last id (rows only appended since) is extended by the
// rebuild below instead of built again; any other is dropped (the files are rewritten anyway).
void adopt_checkpoint_graphs(const Path& root, std::string_view table, index::CorpusStore& corpus, uint32_t shards) {
  index::TableCorpus* held = corpus.table(table);
  if (held == nullptr || !held->has_vectors()) return;
  // A file that takes its vectors from the rows and no longer matches them is refused here.
  dense::RowHashMemo hashes(held->arena.size());
  const auto read = [&](const Path& path, index::index_blob::Magic magic) -> std::optional<dense::HnswIndex> {
    if (!is_present(path)) return std::nullopt;
    Result<dense::HnswIndex> graph = load_graph_mmap(path, magic, nullptr, held, &hashes);
    return graph ? std::optional<dense::HnswIndex>(std::move(*graph)) : std::nullopt;
  };
  std::optional<dense::HnswIndex> table_graph = read(table_hnsw_bin_path(root, table), index::index_blob::kMagicHnsw);
  if (!table_graph) table_graph = read(table_diskann_bin_path(root, table), index::index_blob::kMagicDiskann);
  if (table_graph) held->adopt_graph(std::nullopt, std::move(*table_graph));
  for (uint32_t shard = 0; shard < shards; ++shard) {
    if (auto graph = read(segment_hnsw_shard_path(root, table, shard), index::index_blob::kMagicHnsw)) {
      held->adopt_graph(shard, std::move(*graph));
    }
  }
}

// The table's BM25 as a load found it: nothing yet, the merge of the segments' snapshots, or the
// index built from a bm25.bin the coverage record ties to the rows.
using LoadedBm25 = std::variant<std::monostate, sparse::Bm25Snapshot, sparse::Bm25Index>;

// LoadedBm25 of a merge that may have had nothing to merge.
LoadedBm25 loaded_bm25(std::optional<sparse::Bm25Snapshot> merged) {
  if (!merged) return std::monostate{};
  return std::move(*merged);
}

// Every in-memory index but BM25's own source choice: `loaded` is the table's BM25 when the
// caller already has it. With `current` unset the table-level files were not
// written from these rows: none of them is loaded (the learned-sparse file, the only store of its
// weights, loses its postings of rows gone), and every graph is rebuilt from the rows and written
// again with a new coverage record.
Status restore_indexes(const Path& root, std::string_view table, index::CorpusStore& corpus, uint32_t shards,
                       StorageCaches* caches, LoadedBm25 loaded, LoadWrites& writes,
                       std::optional<std::vector<dense::TurboQuantSnapshot>> turboquant, bool current) {
  // BM25: the index the caller built, else the merged segment files, else bm25.bin, else rebuilt
  // from the texts and written.
  std::optional<sparse::Bm25Snapshot> table_bm25;
  if (std::holds_alternative<std::monostate>(loaded) && current) {
    table_bm25 = derived_or_absent(load_bm25_sidecar(root, table, caches), bm25_table_bin_path(root, table));
  }
  if (auto* built = std::get_if<sparse::Bm25Index>(&loaded)) {
    corpus.ensure_table(table).bm25 = std::move(*built);
  } else if (auto* merged = std::get_if<sparse::Bm25Snapshot>(&loaded)) {
    corpus.restore_bm25(table, std::move(*merged));
  } else if (table_bm25) {
    corpus.restore_bm25(table, std::move(*table_bm25));
  } else {
    corpus.rebuild_bm25(table);
    if (auto snapshot = corpus.bm25_snapshot(table)) {
      const Path path = bm25_table_bin_path(root, table);
      NYVALO_TRY(writes.attempt(sparse::write_nbm3_file(path, *snapshot), path, false));
    }
  }

  // Learned sparse: only restored; segments cannot rebuild it, so a damaged file is an error.
  NYVALO_ASSIGN_OR_RETURN(auto learned, checked_learned_sparse(root, table, corpus, caches, current));
  if (learned) {
    if (!current) {
      if (const index::TableCorpus* held = corpus.table(table)) keep_held_postings(*learned, *held);
    }
    corpus.restore_sparse(table, std::move(*learned));
  }

  if (!current) {
    adopt_checkpoint_graphs(root, table, corpus, shards);
    corpus.rebuild_hnsw(table);
    if (!corpus.has_segment_hnsw(table)) corpus.defer_segment_hnsw(table, shards);
    NYVALO_TRY(writes.attempt(save_table_indexes(root, table, corpus, shards), indexes_dir(root, table), false));
  } else {
    NYVALO_TRY(restore_graphs(root, table, corpus, shards, caches, writes));
  }

  if (turboquant) {
    if (!turboquant->empty()) corpus.restore_turboquant_segments(table, std::move(*turboquant));
    return {};
  }
  NYVALO_ASSIGN_OR_RETURN(const bool has_turboquant, table_has_turboquant_sidecars(root, table));
  if (has_turboquant) {
    NYVALO_ASSIGN_OR_RETURN(auto snapshots, load_turboquant_sidecars(root, table));
    if (!snapshots.empty()) corpus.restore_turboquant_segments(table, std::move(snapshots));
  }
  return {};
}

// A segment's TurboQuant codes: its file, or, when the file is present but does not decode, the
// codes rebuilt from the segment's rows (and written again); none when there is no file. Rows read
// without their vectors are read again whole for the rebuild.
Result<std::optional<dense::TurboQuantSnapshot>> segment_turboquant(const Path& root, std::string_view table,
                                                                    const SegmentLoad& load, LoadWrites& writes) {
  const Path path = segment_turboquant_bin_path(root, table, load.name);
  if (!is_present(path)) return std::optional<dense::TurboQuantSnapshot>();
  Result<std::vector<uint8_t>> bytes = base::read_file(path);
  std::string failure;
  if (bytes) {
    auto decoded = dense::turboquant_codec::decode_snapshot(*bytes);
    if (decoded) return std::optional<dense::TurboQuantSnapshot>(std::move(*decoded));
    failure = decoded.error();
  } else {
    failure = bytes.error();
  }
  const auto config = turboquant_config();
  std::optional<dense::TurboQuantSnapshot> rebuilt;
  if (config && load.vectors_in_file) {
    NYVALO_ASSIGN_OR_RETURN(const std::vector<ColumnarDoc> whole,
                            named(load.path, storage::columnar::reader::read_segment(load.path)));
    rebuilt = snapshot_for_columnar_turboquant(whole, config->mode, config->bits);
  } else if (config) {
    rebuilt = snapshot_for_columnar_turboquant(*load.rows, config->mode, config->bits);
  }
  warn(base::format_text("index file {} does not load ({}); {}", path.string(), failure,
                         rebuilt ? "rebuilt from the segment" : "treated as absent"));
  if (rebuilt) NYVALO_TRY(writes.attempt(save_segment_turboquant_sidecar(root, table, load.name, *rebuilt), path, false));
  return rebuilt;
}

// Writes again a segment's vector file that check_segment_vectors found wanting: from the rows
// (with a "nyvalo: " line when the file did not hold them), in the checked layout. A failure to
// write is at most reported: the rows' own vectors are still used.
void rewrite_segment_vectors(const Path& root, std::string_view table, const SegmentLoad& load,
                             StorageCaches* caches, LoadWrites& writes) {
  if (!load.rewrite_vectors) return;
  const Path path = segment_vectors_bin_path(root, table, load.name);
  if (!load.vectors_failure.empty()) {
    warn(base::format_text("index file {} does not load ({}); {}", path.string(), load.vectors_failure,
                           load.vectors ? "rebuilt from the segment" : "treated as absent"));
  }
  if (!load.vectors || !load.vectors->copy) return;
  if (caches != nullptr) caches->invalidate_index_blob(path);
  Status saved = save_segment_vector_sidecar(root, table, load.name, *load.vectors->copy);
  // A file that only moves to the checked layout and cannot be written (a read-only folder) is
  // read the long way again next time: nothing to report.
  if (!load.vectors_failure.empty()) (void)writes.attempt(std::move(saved), path, false);
}

// The flush-log replay on a manifest held in memory (none: the file is absent; a replay that adds
// a segment creates it).
Result<uint64_t> replay_flush_log(const Path& root, std::string_view table,
                                  std::optional<TableManifestFile>& manifest, LoadWrites& writes) {
  NYVALO_ASSIGN_OR_RETURN(const std::vector<storage::wal::WalFlushRecord> records,
                          storage::wal::read_flushes(root, table));
  if (records.empty()) return uint64_t{0};
  const Path manifest_path = TableManifestFile::path_for_table(root, table);
  const bool had_manifest = manifest.has_value();
  TableManifestFile replayed = had_manifest ? *manifest : TableManifestFile{};
  const Path dir = TableManifestFile::segments_dir(root, table);
  uint64_t added = 0;
  for (const auto& record : records) {
    if (std::find(replayed.segments.begin(), replayed.segments.end(), record.segment) != replayed.segments.end()) {
      continue;
    }
    NYVALO_ASSIGN_OR_RETURN(const Path path, storage::segment_file_path(dir, record.segment));
    if (!is_present(path)) {
      warn(base::format_text("flush log of table {} names segment {}, which is missing; record skipped", table,
                             record.segment));
      continue;
    }
    NYVALO_ASSIGN_OR_RETURN(const std::vector<ColumnarDoc> rows,
                            named(path, storage::columnar::reader::read_segment(path)));
    const Path bm25_path = segment_bm25_bin_path(root, table, record.segment);
    if (!is_present(bm25_path)) {
      NYVALO_TRY(writes.attempt(save_segment_bm25_sidecar(root, table, record.segment,
                                                          storage::columnar::reader::bm25_snapshot_from_documents(rows)),
                                bm25_path, false));
    }
    const Path vectors_path = segment_vectors_bin_path(root, table, record.segment);
    if (auto vectors = snapshot_for_columnar_vectors(rows); vectors && !is_present(vectors_path)) {
      NYVALO_TRY(writes.attempt(save_segment_vector_sidecar(root, table, record.segment, *vectors), vectors_path, false));
    }
    storage::crash_point("replay.sidecars_written");
    SegmentMeta meta;
    meta.file = record.segment;
    if (!rows.empty()) {
      const auto [lo, hi] = std::minmax_element(rows.begin(), rows.end(),
                                                [](const ColumnarDoc& a, const ColumnarDoc& b) { return a.id < b.id; });
      meta.min_id = lo->id;
      meta.max_id = hi->id;
      replayed.note_assigned_id(hi->id);
    }
    meta.row_count = rows.size();
    meta.byte_size = file_size_or_zero(path);
    meta.tier = SegmentMeta::tier_for_bytes(meta.byte_size);
    meta.generation = replayed.next_generation();
    meta.created_at = base::unix_seconds_now();
    replayed.push_segment_meta(std::move(meta));
    ++added;
  }
  if (added > 0 || had_manifest) manifest = std::move(replayed);
  bool saved = true;
  if (added > 0) {
    storage::crash_point("replay.manifest_save");
    const bool before = writes.unwritten;
    NYVALO_TRY(writes.attempt(manifest->save(manifest_path), manifest_path, true));
    saved = writes.unwritten == before;
    storage::crash_point("replay.manifest_saved");
  }
  // The log goes only once the manifest naming its segments is on disk.
  if (saved) {
    const std::vector<std::string> none;
    const auto checkpointed = storage::wal::checkpoint_after_manifest(root, table, manifest ? manifest->segments : none, dir);
    NYVALO_TRY(writes.attempt(checkpointed ? Status{} : Status(Err(checkpointed.error())),
                              storage::wal::checkpoint_path(root, table), true));
  }
  return added;
}

// The compaction-log replay on a manifest held in memory; nothing without a manifest.
Result<uint64_t> replay_compaction_log(const Path& root, std::string_view table,
                                       std::optional<TableManifestFile>& manifest, LoadWrites& writes) {
  NYVALO_ASSIGN_OR_RETURN(const std::vector<storage::wal::WalCompactionRecord> records,
                          storage::wal::read_compactions(root, table));
  if (records.empty() || !manifest) return uint64_t{0};
  const Path manifest_path = TableManifestFile::path_for_table(root, table);
  const Path dir = TableManifestFile::segments_dir(root, table);
  auto listed = [&](const std::string& name) {
    return std::find(manifest->segments.begin(), manifest->segments.end(), name) != manifest->segments.end();
  };
  auto file_present = [&](const std::string& name) -> Result<bool> {
    NYVALO_ASSIGN_OR_RETURN(const Path path, storage::segment_file_path(dir, name));
    return is_present(path);
  };
  uint64_t changes = 0;
  for (const auto& record : records) {
    for (const std::string& name : record.removed) {
      NYVALO_ASSIGN_OR_RETURN(const bool present, file_present(name));
      if (listed(name) && !present) {
        manifest->remove_segment(name);
        ++changes;
      }
    }
    for (size_t k = 0; k < record.added.size(); ++k) {
      const std::string& name = record.added[k];
      NYVALO_ASSIGN_OR_RETURN(const bool present, file_present(name));
      if (!listed(name) && present) {
        manifest->push_segment(name);
        ++changes;
      }
      if (k < record.added_tiers.size() && record.added_tiers[k] != 0) {
        for (SegmentMeta& meta : manifest->segment_meta) {
          if (meta.file != name) continue;
          if (meta.tier == 0) meta.tier = record.added_tiers[k];
          break;
        }
      }
    }
  }
  bool saved = true;
  if (changes > 0) {
    const bool before = writes.unwritten;
    NYVALO_TRY(writes.attempt(manifest->save(manifest_path), manifest_path, true));
    saved = writes.unwritten == before;
  }
  bool all_present = true;
  for (const std::string& name : manifest->segments) {
    NYVALO_ASSIGN_OR_RETURN(const bool present, file_present(name));
    all_present = all_present && present;
  }
  if (saved && all_present) {
    NYVALO_TRY(writes.attempt(storage::wal::truncate_compactions(root, table),
                              storage::wal::compaction_log_path(root, table), true));
  }
  return changes;
}

// The manifest when present, its load error naming the file.
Result<std::optional<TableManifestFile>> manifest_if_present(const Path& root, std::string_view table) {
  const Path path = TableManifestFile::path_for_table(root, table);
  if (!is_present(path)) return std::optional<TableManifestFile>();
  NYVALO_ASSIGN_OR_RETURN(TableManifestFile manifest, named(path, TableManifestFile::load(path)));
  return std::optional<TableManifestFile>(std::move(manifest));
}

// Each listed segment's path; a listed file that is missing refuses the table, so its rows are
// never dropped without a word.
Result<std::vector<std::pair<std::string, Path>>> listed_segment_paths(const Path& root, std::string_view table,
                                                                       const TableManifestFile& manifest) {
  const Path dir = TableManifestFile::segments_dir(root, table);
  std::vector<std::pair<std::string, Path>> out;
  out.reserve(manifest.segments.size());
  for (const std::string& name : manifest.segments) {
    NYVALO_ASSIGN_OR_RETURN(Path path, storage::segment_file_path(dir, name));
    if (!is_present(path)) return Err(about(path, "segment file listed in manifest.json is missing"));
    out.emplace_back(name, std::move(path));
  }
  return out;
}

Result<uint64_t> load_segment_only_rows(const Path& root, std::string_view table, index::CorpusStore& corpus,
                                        const TableManifestFile& manifest) {
  NYVALO_ASSIGN_OR_RETURN(const std::set<uint64_t> deleted, read_tombstones(root, table));
  NYVALO_ASSIGN_OR_RETURN(const auto segments, listed_segment_paths(root, table, manifest));
  corpus.ensure_table(table);
  uint64_t rows = 0;
  for (const auto& [name, path] : segments) {
    NYVALO_ASSIGN_OR_RETURN(const auto shape, named(path, storage::columnar::reader::read_segment_footer_shape(path)));
    NYVALO_TRY(check_segment_matches_entry(path, entry_of(manifest, name), shape.rows, shape.ids));
    rows += shape.rows;
  }
  reserve_ids_above(corpus, table, manifest, deleted);
  warn_unpruned(table, prune_tombstones(root, table, [&](std::span<const uint64_t> ids) {
    return ids_held_by_segments(root, table, manifest, ids);
  }));
  return rows;
}

Result<uint64_t> load_table_files(const Path& root, std::string_view table, index::CorpusStore& corpus,
                                  size_t workers_hint, StorageCaches* caches, LoadWrites& writes) {
  NYVALO_ASSIGN_OR_RETURN(std::optional<TableManifestFile> held, manifest_if_present(root, table));
  NYVALO_TRY(replay_flush_log(root, table, held, writes));
  NYVALO_TRY(replay_compaction_log(root, table, held, writes));
  if (!held) {
    NYVALO_TRY(check_manifest_kept(root, table));
    return uint64_t{0};
  }
  const TableManifestFile& manifest = *held;
  if (manifest.index_mode == storage::manifest::IndexMode::segment_only) {
    return load_segment_only_rows(root, table, corpus, manifest);
  }
  // A damaged deleted-id file refuses the table before any row is read.
  NYVALO_ASSIGN_OR_RETURN(const std::set<uint64_t> deleted, read_tombstones(root, table));
  (void)workers_hint;
  const uint32_t shards = kTableShardCount;

  // Listed segments are read (and their BM25 snapshots loaded or rebuilt) in parallel.
  NYVALO_ASSIGN_OR_RETURN(auto segments, listed_segment_paths(root, table, manifest));
  std::vector<SegmentLoad> loads;
  loads.reserve(segments.size());
  for (auto& [name, path] : segments) {
    SegmentLoad& load = loads.emplace_back();
    load.meta = entry_of(manifest, name);
    load.name = std::move(name);
    load.path = std::move(path);
  }
  // BM25: bm25.bin when the coverage record ties it to these rows, else the merge of the
  // segments' own files. bm25.bin is read and built as a task beside the segment reads and the
  // storing of their rows; the segments' files are read only if it is refused.
  const std::optional<TableIndexCoverage> record = read_table_index_coverage(root, table);
  const bool try_table_bm25 = table_bm25_may_serve(root, table, manifest, shards, record);
  TableBm25Read table_bm25_read;
  if (try_table_bm25) table_bm25_read.start(root, table, record->bm25_checksum);
  run_on_ingest_pool(loads.size(), [&](size_t i) { load_segment(root, table, loads[i], !try_table_bm25); });
  for (const SegmentLoad& load : loads) {
    if (!load.rows) return Err(load.rows.error());
  }
  RowIds row_ids = row_ids_of(loads);

  std::vector<dense::TurboQuantSnapshot> turboquant;
  for (SegmentLoad& load : loads) {
    rewrite_segment_vectors(root, table, load, caches, writes);
    NYVALO_ASSIGN_OR_RETURN(auto codes, segment_turboquant(root, table, load, writes));
    if (codes) turboquant.push_back(std::move(*codes));
  }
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
  std::vector<sparse::Bm25Snapshot> bm25_parts;
  bm25_parts.reserve(loads.size());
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
  if (to_store > 0 && row_ids.distinct && fresh != nullptr && fresh->docs.empty() && !fresh->columns.built) {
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
    const bool done = fresh->insert_stored_rows(ids, vectors, shards, [&](size_t i) {
      return columnar_to_ingest(std::move((*where[i].first->rows)[where[i].second]));
    });
    if (done) {
      stored = to_store;
      for (SegmentLoad& load : loads) {
        load.rows = std::vector<ColumnarDoc>{};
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
      index::IngestDoc doc = columnar_to_ingest(std::move(rows[r]));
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
    load.rows_stored = true;
  }
  if (index::TableCorpus* held = corpus.table(table)) held->arena.drop_reserve();
  std::optional<TableBm25File> table_bm25;
  if (try_table_bm25) {
    table_bm25 = table_bm25_read.take();
    if (table_bm25 && !bm25_indexes_rows(*table_bm25, row_ids, record->rows)) table_bm25.reset();
    if (!table_bm25) {
      run_on_ingest_pool(loads.size(), [&](size_t i) { load_segment_bm25(root, table, loads[i]); });
      for (const SegmentLoad& load : loads) {
        if (!load.rows) return Err(load.rows.error());
      }
    }
  }
  for (SegmentLoad& load : loads) {
    if (load.bm25) bm25_parts.push_back(std::move(*load.bm25));
  }
  // Distinct ids read into a table that held none are its ids, in order.
  corpus.link_stored_neighbours(table, row_ids.distinct ? std::span<const uint64_t>(row_ids.sorted)
                                                        : std::span<const uint64_t>());
  row_ids = RowIds{};
  // The vector files are unmapped: the table holds its vectors in its own rows from here on.
  loads.clear();
  table_vectors.reset();
  table_vector_file.reset();

  if (stored > 0) {
    const index::TableCorpus* rows = corpus.table(table);
    const bool current =
        table_indexes_cover(root, table, TableIndexCoverage{manifest.segments, rows ? rows->doc_count() : 0, shards});
    LoadedBm25 bm25 = table_bm25 ? LoadedBm25(std::move(table_bm25->index))
                                 : loaded_bm25(merge_segment_snapshots(std::move(bm25_parts)));
    NYVALO_TRY(restore_indexes(root, table, corpus, shards, caches, std::move(bm25), writes, std::move(turboquant),
                               current));
  }
  reserve_ids_above(corpus, table, manifest, deleted);
  const index::TableCorpus* rows = corpus.table(table);
  warn_unpruned(table, prune_tombstones(root, table, [&](std::span<const uint64_t> ids) -> Result<std::vector<uint64_t>> {
    std::vector<uint64_t> kept;
    for (const uint64_t id : ids) {
      if (rows != nullptr && rows->docs.contains(id)) kept.push_back(id);
    }
    return kept;
  }));
  return stored;
}

}  // namespace

Result<uint64_t> load_all(const Path& root, index::CorpusStore& corpus, size_t workers_hint, StorageCaches* caches,
                          LoadProblems* problems) {
  if (!is_present(root)) return uint64_t{0};
  std::vector<std::string> tables;
  {
    std::error_code ec;
    std::filesystem::directory_iterator it(root, ec);
    if (ec) return Err(about(root, base::os_error_text(ec.value())));
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      const auto status = it->symlink_status(ec);
      if (ec) return Err(about(root, base::os_error_text(ec.value())));
      if (status.type() != std::filesystem::file_type::directory) continue;
      std::string name;
      base::utf8::append_valid(name, it->path().filename().native());
      tables.push_back(std::move(name));
    }
    if (ec) return Err(about(root, base::os_error_text(ec.value())));
  }
  uint64_t total = 0;
  for (const std::string& table : tables) {
    if (problems == nullptr) {
      NYVALO_ASSIGN_OR_RETURN(const uint64_t rows, load_table(root, table, corpus, workers_hint, caches));
      total += rows;
      continue;
    }
    // One table's damage is its own: it is recorded and the other tables load.
    bool unwritten = false;
    Result<uint64_t> rows = load_table(root, table, corpus, workers_hint, caches, &unwritten);
    if (unwritten) problems->unwritten.push_back(table);
    if (!rows) {
      corpus.remove_table(table);
      problems->refused.emplace_back(table, std::move(rows).error());
      continue;
    }
    total += *rows;
  }
  return total;
}

Result<uint64_t> load_table(const Path& root, std::string_view table, index::CorpusStore& corpus, size_t workers_hint,
                            StorageCaches* caches, bool* unwritten) {
  LoadWrites writes{table, unwritten != nullptr, false};
  Result<uint64_t> rows = load_table_files(root, table, corpus, workers_hint, caches, writes);
  // The load's row batches, decoded pages and copies are freed by now: their pages go back to the
  // system instead of staying with the process.
  base::return_free_heap();
  if (unwritten != nullptr) *unwritten = writes.unwritten;
  if (!rows) return Err(base::format_text("table {}: {}", table, rows.error()));
  return rows;
}

Result<uint64_t> replay_flush_wal(const Path& root, std::string_view table) {
  NYVALO_ASSIGN_OR_RETURN(std::optional<TableManifestFile> manifest, manifest_if_present(root, table));
  LoadWrites writes{table, false, false};
  return replay_flush_log(root, table, manifest, writes);
}

Result<uint64_t> replay_compaction_wal(const Path& root, std::string_view table) {
  NYVALO_ASSIGN_OR_RETURN(std::optional<TableManifestFile> manifest, manifest_if_present(root, table));
  LoadWrites writes{table, false, false};
  return replay_compaction_log(root, table, manifest, writes);
}

Result<uint64_t> load_table_segment_only(const Path& root, std::string_view table, index::CorpusStore& corpus,
                                         const TableManifestFile& manifest) {
  return load_segment_only_rows(root, table, corpus, manifest);
}

Status restore_bm25_index(const Path& root, std::string_view table, index::CorpusStore& corpus, uint32_t shards,
                          StorageCaches* caches) {
  NYVALO_ASSIGN_OR_RETURN(auto merged, load_merged_segment_bm25_sidecars(root, table));
  LoadWrites writes{table, false, false};
  const index::TableCorpus* held = corpus.table(table);
  TableIndexCoverage loaded{{}, held ? held->doc_count() : 0, std::max<uint32_t>(shards, 1)};
  NYVALO_ASSIGN_OR_RETURN(const auto manifest, load_manifest_if_present(root, table));
  if (manifest) loaded.segments = manifest->segments;
  return restore_indexes(root, table, corpus, shards, caches, loaded_bm25(std::move(merged)), writes, std::nullopt,
                         table_indexes_cover(root, table, loaded));
}

MaybeResult<sparse::Bm25Snapshot> load_merged_segment_bm25_sidecars(const Path& root, std::string_view table) {
  const Path manifest_path = TableManifestFile::path_for_table(root, table);
  if (!is_present(manifest_path)) return std::optional<sparse::Bm25Snapshot>();
  NYVALO_ASSIGN_OR_RETURN(const TableManifestFile manifest, TableManifestFile::load(manifest_path));
  std::vector<std::optional<sparse::Bm25Snapshot>> loaded(manifest.segments.size());
  run_on_ingest_pool(loaded.size(), [&](size_t i) {
    auto snapshot = load_segment_bm25_sidecar(root, table, manifest.segments[i], nullptr);
    if (snapshot && *snapshot) loaded[i] = std::move(**snapshot);
  });
  std::vector<sparse::Bm25Snapshot> snapshots;
  for (auto& snapshot : loaded) {
    if (snapshot) snapshots.push_back(std::move(*snapshot));
  }
  return merge_segment_snapshots(std::move(snapshots));
}

}  // namespace nyvalo::engine::persist
