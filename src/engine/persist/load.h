// Opening the tables of a database directory: the flush and compaction logs are replayed against
// each manifest (finishing or forgetting a flush or compaction that stopped half-way), the rows of
// the segments are stored in the corpus with their vectors, and every in-memory index is restored
// from its file or rebuilt from the rows. A table kept in segments only is not read into memory.
// Loading may write: missing per-segment files, the manifest, the checkpoint and missing
// table-level index files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "engine/index_build/paths.h"
#include "index/corpus.h"
#include "storage/cache.h"
#include "storage/manifest.h"

namespace nyvalo::engine::persist {

using storage::cache::StorageCaches;

// What an open found besides the rows: each table that could not be loaded with the reason
// ("table {}: {file}: {reason}"), and the tables whose log replay was read but could not be
// written (a read-only folder, a full disk).
struct LoadProblems {
  std::vector<std::pair<std::string, base::Failure>> refused;
  std::vector<std::string> unwritten;
};

// Loads every directory of the root as a table; answers the rows loaded. A missing root loads
// nothing. Without `problems` the first table that fails ends the call (tables loaded before it
// stay) and every write of the load must succeed. With it (an open), a table that fails is left
// out of the corpus and recorded, the others load, and the load's own writes are best effort:
// a failure is reported on standard error and the table opens from what was read.
Result<uint64_t> load_all(const Path& root, index::CorpusStore& corpus, StorageCaches* caches,
                          LoadProblems* problems = nullptr);

// Replays both logs, then loads the table's rows and indexes; answers the rows stored (or, for a
// table kept in segments only, its row count). A directory without manifest.json loads nothing,
// unless its segments folder holds segment files: that is an error. A listed segment file that is
// missing or unreadable is an error; a derived file (BM25, vectors, graphs, TurboQuant codes) that
// does not decode is rebuilt from the rows. Every error names the table and the file. With
// `unwritten` the load's writes are best effort and it is set when a log replay was not written.
Result<uint64_t> load_table(const Path& root, std::string_view table, index::CorpusStore& corpus,
                            StorageCaches* caches, bool* unwritten = nullptr);

// Adds each logged segment that exists but is not listed to the manifest with its real id range,
// row count, byte size, tier and generation, writing its BM25, lexicon and raw-vector files when
// missing; a record whose segment file is missing is skipped with a "nyvalo: " line. Then the log
// is checkpointed when it can be. Answers the segments added.
Result<uint64_t> replay_flush_wal(const Path& root, std::string_view table);

// Brings the manifest in line with a compaction that stopped after logging; answers the names
// removed plus added. The log is removed once every listed segment file exists.
Result<uint64_t> replay_compaction_wal(const Path& root, std::string_view table);

// Registers the table empty and answers the footer row counts of its present segments.
Result<uint64_t> load_table_segment_only(const Path& root, std::string_view table, index::CorpusStore& corpus,
                                         const storage::TableManifestFile& manifest);

// Restores the BM25, learned-sparse, graph, DiskANN and TurboQuant indexes of a loaded table from
// their files, rebuilding (and writing) those that are missing. A derived file that does not
// decode counts as missing, with a "nyvalo: " line; a damaged sparse.bin is an error. Table-level
// files whose coverage record does not match the manifest and the corpus rows are not loaded:
// the graphs are rebuilt from the rows and written again.
Status restore_bm25_index(const Path& root, std::string_view table, index::CorpusStore& corpus, uint32_t shards,
                          StorageCaches* caches);

// The per-segment BM25 files of the manifest's segments, loaded in parallel and merged in list
// order; absent or undecodable files are skipped. None when there is none.
MaybeResult<index::sparse::Bm25Snapshot> load_merged_segment_bm25_sidecars(const Path& root, std::string_view table);

}  // namespace nyvalo::engine::persist
