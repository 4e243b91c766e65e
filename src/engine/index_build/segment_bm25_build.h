// The builders of a segment's BM25 file ("seg_N.bm25.bin"): its snapshot from the segment file or
// from rows already in memory, and its file images straight from the rows. The saver and the
// loader of the file are index_files.h's; the owner it is keyed for is segment_file_owner's.
#pragma once

#include <filesystem>
#include <span>

#include "base/result.h"
#include "index/sparse/bm25.h"
#include "index/sparse/bm25_nbm3.h"
#include "storage/columnar/schema.h"

namespace nyvalo::engine::persist {

// BM25 snapshot of every row's (id, text) in file order, whether or not an id is deleted elsewhere.
// Only the id and text columns are read.
Result<index::sparse::Bm25Snapshot> bm25_snapshot_from_segment(const std::filesystem::path& path);

// BM25 snapshot of documents already in memory: ids and texts in sequence order. `tokenized`,
// when given, is index::sparse::batch::tokenize_batch of their texts in that order.
index::sparse::Bm25Snapshot bm25_snapshot_from_documents(
    std::span<const storage::columnar::ColumnarDoc> documents,
    const index::sparse::batch::TokenizedBatch* tokenized = nullptr);

// The BM25 and lexicon file images of documents already in memory (at least one), equal to those
// of bm25_snapshot_from_documents' snapshot; `tokenized` as there.
Result<index::sparse::Bm25BatchImages> bm25_images_from_documents(
    std::span<const storage::columnar::ColumnarDoc> documents,
    const index::sparse::batch::TokenizedBatch* tokenized = nullptr);

}  // namespace nyvalo::engine::persist
