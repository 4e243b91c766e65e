/*
 * Builds a segment's BM25 data in three ways: from the segment's id and text columns on disk, from
 * rows already in memory, or straight to the file images. The two snapshot paths feed one
 * Bm25Builder the ids in input order and finish it by move. A pre-tokenized batch, when given,
 * replaces tokenizing the texts, so its entries must match the documents one to one and in order.
 */
#include "engine/index_build/segment_bm25_build.h"

#include <string_view>
#include <utility>
#include <vector>

#include "index/sparse/bm25_batch.h"
#include "storage/columnar/segment_texts.h"

namespace nyvalo::engine::persist {

using storage::columnar::ColumnarDoc;

Result<index::sparse::Bm25Snapshot> bm25_snapshot_from_segment(const std::filesystem::path& path) {
  // The whole segment's texts are indexed as one batch.
  NYVALO_ASSIGN_OR_RETURN(const storage::columnar::reader::SegmentTexts rows,
                          storage::columnar::reader::read_segment_texts(path));
  index::sparse::Bm25Builder builder;
  // ids and texts are parallel vectors from read_segment_texts, so row i's id is paired with text
  // i.
  builder.add_batch(rows.ids, rows.texts);
  return std::move(builder).finish();
}

index::sparse::Bm25Snapshot bm25_snapshot_from_documents(std::span<const ColumnarDoc> documents,
                                                         const index::sparse::batch::TokenizedBatch* tokenized) {
  std::vector<uint64_t> ids(documents.size());
  for (size_t i = 0; i < documents.size(); ++i) ids[i] = documents[i].id;
  index::sparse::Bm25Builder builder;
  // With a tokenized batch the documents' texts are never read, and the batch's order must be the
  // order of `ids`.
  if (tokenized != nullptr) {
    builder.add_tokenized(ids, *tokenized);
    return std::move(builder).finish();
  }
  std::vector<std::string_view> texts(documents.size());
  for (size_t i = 0; i < documents.size(); ++i) texts[i] = documents[i].text;
  builder.add_batch(ids, texts);
  return std::move(builder).finish();
}

Result<index::sparse::Bm25BatchImages> bm25_images_from_documents(std::span<const ColumnarDoc> documents,
                                                                  const index::sparse::batch::TokenizedBatch* tokenized) {
  std::vector<uint64_t> ids(documents.size());
  for (size_t i = 0; i < documents.size(); ++i) ids[i] = documents[i].id;
  if (tokenized != nullptr) return index::sparse::encode_batch_images(ids, *tokenized);
  std::vector<std::string_view> texts(documents.size());
  for (size_t i = 0; i < documents.size(); ++i) texts[i] = documents[i].text;
  // Without a batch, the texts are tokenized here by the same tokenize_batch a caller's batch must
  // come from, so both paths encode the same images.
  return index::sparse::encode_batch_images(ids, index::sparse::batch::tokenize_batch(texts));
}

}  // namespace nyvalo::engine::persist
