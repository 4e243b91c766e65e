#include "engine/persist/load_indexes.h"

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
  const std::optional<TableIndexCoverage> coverage = read_table_index_coverage(root, table);
  // A record written with the checked layout holds a file of that layout only.
  const bool checked_only = current && coverage && coverage->layout >= kCheckedTableLayout;
  NYVALO_ASSIGN_OR_RETURN(auto learned, named(path, load_sparse_sidecar(root, table, caches, checked_only)));
  if (!current) return learned;
  if (!learned) {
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
                      StorageCaches* caches, LoadWrites& writes, std::vector<uint64_t> row_hashes) {
  const index::TableCorpus* rows = corpus.table(table);
  // Each row is hashed once for every file below that checks it (the rows do not change here),
  // unless the load already hashed them all.
  dense::RowHashMemo hashes(rows != nullptr ? rows->arena.table() : dense::RowTable{}, std::move(row_hashes));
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
void adopt_checkpoint_graphs(const Path& root, std::string_view table, index::CorpusStore& corpus, uint32_t shards,
                             std::vector<uint64_t> row_hashes) {
  index::TableCorpus* held = corpus.table(table);
  if (held == nullptr || !held->has_vectors()) return;
  // A file that takes its vectors from the rows and no longer matches them is refused here.
  dense::RowHashMemo hashes(held->arena.table(), std::move(row_hashes));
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

}  // namespace

LoadedBm25 loaded_bm25(std::optional<sparse::Bm25Snapshot> merged) {
  if (!merged) return std::monostate{};
  return std::move(*merged);
}

Status restore_indexes(const Path& root, std::string_view table, index::CorpusStore& corpus, uint32_t shards,
                       StorageCaches* caches, LoadedBm25 loaded, LoadWrites& writes,
                       std::optional<std::vector<dense::TurboQuantSnapshot>> turboquant, bool current,
                       std::vector<uint64_t> row_hashes) {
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
    adopt_checkpoint_graphs(root, table, corpus, shards, std::move(row_hashes));
    corpus.rebuild_hnsw(table);
    if (!corpus.has_segment_hnsw(table)) corpus.defer_segment_hnsw(table, shards);
    NYVALO_TRY(writes.attempt(save_table_indexes(root, table, corpus, shards), indexes_dir(root, table), false));
  } else {
    NYVALO_TRY(restore_graphs(root, table, corpus, shards, caches, writes, std::move(row_hashes)));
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

}  // namespace nyvalo::engine::persist
