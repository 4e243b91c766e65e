// Index files of a table loaded into their in-memory forms (mapped whole through the caches when
// the caller has them) and saved through their codecs, and the presence checks the loaders and
// the build steps use. An absent file is never an error: optional loaders answer none.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "engine/index_build/paths.h"
#include "engine/index_build/segment_vector_file.h"
#include "index/dense/hnsw_codec.h"
#include "index/dense/hnsw_index.h"
#include "index/dense/quant_codec.h"
#include "index/dense/turboquant_codec.h"
#include "index/dense/vector_codec.h"
#include "index/sparse/bm25.h"
#include "index/sparse/bm25_nbm3.h"
#include "index/sparse/learned.h"
#include "storage/cache.h"

namespace nyvalo::index {
struct TableCorpus;
}  // namespace nyvalo::index

namespace nyvalo::engine::persist {

using storage::cache::StorageCaches;

// Map from shard number to its graph, in shard order.
using ShardGraphs = std::map<uint32_t, index::dense::HnswIndex>;

// A segment's file (keyed) is read with its owner (segment_file_owner, segment_vector_file.h).
Result<index::sparse::Bm25Snapshot> load_bm25_snapshot_mmap(const Path& path, StorageCaches* caches,
                                                            std::optional<std::string_view> owner = std::nullopt);
// A graph file of the first layout (its vectors in the file): the per-segment graph files.
Result<index::dense::HnswIndex> load_hnsw_index_mmap(const Path& path, StorageCaches* caches);
// A graph file under `magic` of either layout: one of the second takes its vectors from `rows`
// (each node's document) and is refused when a node's row is not the vector it was built with;
// without rows it is refused. `hashes` (optional) keeps the rows' hashes between the graph files
// of one load, so each row is hashed once however many files it is checked against.
Result<index::dense::HnswIndex> load_graph_mmap(const Path& path, index::index_blob::Magic magic, StorageCaches* caches,
                                                const index::TableCorpus* rows,
                                                index::dense::RowHashMemo* hashes = nullptr);
Result<index::dense::VectorSnapshot> load_vector_snapshot_mmap(const Path& path, StorageCaches* caches);

MaybeResult<index::sparse::Bm25Snapshot> load_bm25_sidecar(const Path& root, std::string_view table,
                                                           StorageCaches* caches);
// With `checked_only`, a file of the first layout (no checksum) is refused (snapshot_from_lsp1).
MaybeResult<index::sparse::SparseSnapshot> load_sparse_sidecar(const Path& root, std::string_view table,
                                                               StorageCaches* caches, bool checked_only = false);
// The table-level graphs and the shard graphs are read with the table's rows (see load_graph_mmap).
MaybeResult<index::dense::HnswIndex> load_table_hnsw_sidecar(const Path& root, std::string_view table,
                                                             StorageCaches* caches, const index::TableCorpus* rows,
                                                             index::dense::RowHashMemo* hashes = nullptr);
MaybeResult<index::dense::HnswIndex> load_table_diskann_sidecar(const Path& root, std::string_view table,
                                                                StorageCaches* caches, const index::TableCorpus* rows,
                                                                index::dense::RowHashMemo* hashes = nullptr);
MaybeResult<index::dense::VectorSnapshot> load_table_vector_sidecar(const Path& root, std::string_view table,
                                                                    StorageCaches* caches);
MaybeResult<index::sparse::Bm25Snapshot> load_segment_bm25_sidecar(const Path& root, std::string_view table,
                                                                   std::string_view segment, StorageCaches* caches);
// A segment's raw vector file: load_segment_vector_sidecar (segment_vector_file.h).
// Shards 0..count-1 whose files are present; the first that fails to load ends the call.
Result<ShardGraphs> load_segment_hnsw_shards(const Path& root, std::string_view table, uint32_t count,
                                             StorageCaches* caches, const index::TableCorpus* rows);
// The TurboQuant files of the manifest's segments, in segment order, read whole (not mapped).
Result<std::vector<index::dense::TurboQuantSnapshot>> load_turboquant_sidecars(const Path& root,
                                                                               std::string_view table);

// Writes a segment's BM25 and lexicon files from their images (both keyed as
// save_segment_bm25_sidecar writes it).
Status save_segment_bm25_images(const Path& root, std::string_view table, std::string_view segment,
                                const index::sparse::Bm25BatchImages& images);

// Writes the table's learned-sparse weights (`indexes/sparse.bin`, their only copy) through a
// durable replace: the new file is on stable storage before it takes the name, and the folder
// after, so a crash leaves the old weights or the new ones.
Status save_sparse_sidecar(const Path& root, std::string_view table, const index::sparse::SparseSnapshot& snapshot);
// The table-level graphs and the shard graphs, in the layout asked for: kFromTable wherever every
// reader of the file holds the table's rows (the loads of a merged table fill them first).
Status save_table_hnsw_sidecar(const Path& root, std::string_view table, const index::dense::HnswIndex& graph,
                               index::dense::GraphFileRows rows);
Status save_table_diskann_sidecar(const Path& root, std::string_view table, const index::dense::HnswIndex& graph,
                                  index::dense::GraphFileRows rows);
// One file per shard in map order; the first failure is returned, files already written stay.
Status save_segment_hnsw_shards(const Path& root, std::string_view table, const ShardGraphs& shards,
                                index::dense::GraphFileRows rows);
// The BM25 file (NBM3 version 4, keyed by segment_file_owner), then (only when that succeeded)
// the lexicon of its terms.
Status save_segment_bm25_sidecar(const Path& root, std::string_view table, std::string_view segment,
                                 const index::sparse::Bm25Snapshot& snapshot);
// Written in the checked layout (a checksum keyed by segment_file_owner).
Status save_segment_vector_sidecar(const Path& root, std::string_view table, std::string_view segment,
                                   const index::dense::VectorSnapshot& snapshot);
Status save_segment_quant_sidecar(const Path& root, std::string_view table, std::string_view segment,
                                  const index::dense::QuantVectorSnapshot& snapshot);
Status save_segment_turboquant_sidecar(const Path& root, std::string_view table, std::string_view segment,
                                       const index::dense::TurboQuantSnapshot& snapshot);

// Removes the segment's five per-segment index files where present.
Status remove_segment_index_files(const Path& root, std::string_view table, std::string_view segment);

bool table_has_diskann_sidecar(const Path& root, std::string_view table);
// True when some segment of the manifest has the file; false without a manifest; the manifest's
// load error otherwise.
Result<bool> table_has_segment_bm25_sidecars(const Path& root, std::string_view table);
Result<bool> table_has_segment_vector_sidecars(const Path& root, std::string_view table);
Result<bool> table_has_quant_sidecars(const Path& root, std::string_view table);
Result<bool> table_has_turboquant_sidecars(const Path& root, std::string_view table);
// True when indexes/ holds an entry named shard_*.hnsw.bin.
Result<bool> table_has_segment_hnsw_sidecars(const Path& root, std::string_view table);

}  // namespace nyvalo::engine::persist
