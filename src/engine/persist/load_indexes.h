// The index restore of a table load: every in-memory index of the loaded rows (BM25, learned
// sparse, the graphs, DiskANN, TurboQuant) from its file when the file was written from these rows,
// else rebuilt from the rows and written again.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "engine/persist/load_support.h"
#include "index/corpus.h"
#include "index/dense/turboquant_codec.h"
#include "index/sparse/bm25.h"
#include "storage/cache.h"

namespace nyvalo::engine::persist {

// The table's BM25 as a load found it: nothing yet, the merge of the segments' snapshots, or the
// index built from a bm25.bin the coverage record ties to the rows.
using LoadedBm25 = std::variant<std::monostate, sparse::Bm25Snapshot, sparse::Bm25Index>;

// LoadedBm25 of a merge that may have had nothing to merge.
LoadedBm25 loaded_bm25(std::optional<sparse::Bm25Snapshot> merged);

// Every in-memory index but BM25's own source choice: `loaded` is the table's BM25 when the
// caller already has it. With `current` unset the table-level files were not
// written from these rows: none of them is loaded (the learned-sparse file, the only store of its
// weights, loses its postings of rows gone), and every graph is rebuilt from the rows and written
// again with a new coverage record. `row_hashes`, when not empty, is the hash of each row of the
// table's vector store (taken as the load read them), which the graph files are checked against.
Status restore_indexes(const Path& root, std::string_view table, index::CorpusStore& corpus, uint32_t shards,
                       StorageCaches* caches, LoadedBm25 loaded, LoadWrites& writes,
                       std::optional<std::vector<dense::TurboQuantSnapshot>> turboquant, bool current,
                       std::vector<uint64_t> row_hashes = {});

}  // namespace nyvalo::engine::persist
