// Files that describe a whole table: the table-level index files written from the in-memory
// corpus, the term-to-segment route file, and the derived state kept in manifest.json (segment id
// ranges, query mode). Each function is a step of a larger operation (flush, compaction, index
// build), never run on a schedule of its own.
#pragma once

#include <cstdint>
#include <set>
#include <string_view>

#include "base/result.h"
#include "engine/index_build/paths.h"
#include "index/corpus.h"
#include "index/dense/hnsw_codec.h"
#include "storage/cache.h"
#include "storage/columnar/schema.h"

namespace nyvalo::engine::persist {

// What a checkpoint does with the per-segment (shard) graphs.
enum class ShardGraphFiles : uint8_t {
  kCatchUp,    // extends them by the rows added since, or builds them, and writes them; graphs
               // that wait beside a table graph holding every vector stay unbuilt and unwritten
  kAsTheyAre,  // writes them as the corpus holds them (none while deferred): an open finding
               // fewer rows in a shard file than in its shard builds that graph again
};

// The layout of the table-level graph files (hnsw.bin, diskann.bin, the shard graphs): their only
// readers, the loads of a merged table, fill the table's rows before they read them, so the files
// do not repeat the vectors and take them from the rows.
inline constexpr index::dense::GraphFileRows kTableGraphRows = index::dense::GraphFileRows::kFromTable;

// Rewrites bm25.bin, sparse.bin, vectors.bin, the shard graphs, hnsw.bin and diskann.bin from the
// corpus table (each whole, through a temporary file). A vectors.bin the corpus no longer yields
// (mixed dimensions, no vectors) is removed, as are shard files of shards that got no graph (at
// or above `shards` among them). A graph with no node is never written. Last, the coverage record
// names the manifest's segments, the corpus row count and the shard count the files were written
// from, and bm25.bin's checksum. A table
// unknown to the corpus writes nothing and is left registered empty.
Status save_table_indexes(const Path& root, std::string_view table, index::CorpusStore& corpus, uint32_t shards,
                          ShardGraphFiles shard_graphs = ShardGraphFiles::kCatchUp);

// Writes the corpus table's segment graphs below `shards` that have a node, each straight from
// the corpus (no copy), and answers their shard numbers.
Result<std::set<uint32_t>> write_segment_graphs(const Path& root, std::string_view table,
                                                const index::TableCorpus& held, uint32_t shards);

// Rows a flush may add past those the table-level files cover before it writes them again: at
// least this many, and at least as many as they cover, so the rewrites of a growing table cost
// about twice its final size in all.
inline constexpr uint64_t kCheckpointRows = 65536;

// Whether a flush writes the table-level files now rather than leaving them to the next
// checkpoint. kPresence: there is no coverage record (a new table: its first flush writes the
// files, whose presence SHOW INDEXES and EXPLAIN report), or the corpus holds a DiskANN graph
// that diskann.bin does not yet store (its presence picks the dense backend of a search).
// kBound: the rows past those the files cover reach the bound above.
enum class TableFilesDue : uint8_t { kNotYet, kPresence, kBound };
TableFilesDue table_files_due(const Path& root, std::string_view table, const index::TableCorpus& held);

// sparse.bin from the corpus table's learned-sparse weights (the only store of them), when it
// holds any.
Status save_learned_sparse(const Path& root, std::string_view table, index::CorpusStore& corpus);

// indexes/bm25.route.bin from the segments' lexicons (positions in the manifest's list); the
// query mode becomes "routed" from 8 segments on; the manifest is saved. No manifest: nothing.
Status build_bm25_route_index(const Path& root, std::string_view table);

// Removes indexes/bm25.route.bin (its segment positions no longer hold, or the segments it lists
// are about to grow) and drops its map from `caches` when given; answers whether there was one.
Result<bool> drop_bm25_route(const Path& root, std::string_view table, storage::cache::StorageCaches* caches);

// Every listed segment whose file exists gets the smallest and largest id found in the file as
// its id range; the manifest is saved. No manifest: nothing.
Status rebuild_segment_id_ranges(const Path& root, std::string_view table);

// Stores every row of the listed segments (list order, present files only) in the corpus without
// indexing; answers the number of rows stored.
Result<uint64_t> reload_table_texts_from_segments(const Path& root, std::string_view table,
                                                  index::CorpusStore& corpus, uint32_t shards);

// The corpus document of a segment row: text, metadata and vector (an empty one is none).
index::IngestDoc columnar_to_ingest(storage::columnar::ColumnarDoc&& row);
// A segment row's metadata as the corpus keeps it (what columnar_to_ingest makes of it).
index::Metadata ingest_metadata(storage::columnar::MetadataMap&& metadata);

}  // namespace nyvalo::engine::persist
