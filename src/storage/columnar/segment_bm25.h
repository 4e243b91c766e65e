// BM25 snapshots built from segment rows: the bridge from segment files to the lexical index.
#pragma once

#include <filesystem>
#include <span>

#include "base/result.h"
#include "index/sparse/bm25.h"
#include "storage/columnar/schema.h"

namespace nyvalo::storage::columnar::reader {

// BM25 snapshot of every row's (id, text) in file order, whether or not an id is deleted elsewhere.
// Only the id and text columns are read.
Result<index::sparse::Bm25Snapshot> bm25_snapshot_from_segment(const std::filesystem::path& path);

// BM25 snapshot of documents already in memory: ids and texts in sequence order.
index::sparse::Bm25Snapshot bm25_snapshot_from_documents(std::span<const ColumnarDoc> documents);

}  // namespace nyvalo::storage::columnar::reader
