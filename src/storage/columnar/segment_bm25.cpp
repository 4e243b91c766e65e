/*
 * Builds BM25 lexical data from segment rows, either read from a file or already in memory. From a
 * file, only the id and text columns are read; every batch is kept alive while string views into
 * its texts are gathered, then one builder indexes all rows at once. From memory, ids and texts
 * come from the documents in order. When a pre-tokenized batch is supplied, it is used instead of
 * the texts, both for a snapshot and for encoded batch images.
 */
#include "storage/columnar/segment_bm25.h"

#include <arrow/api.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "index/sparse/bm25_batch.h"
#include "storage/columnar/arrow_util.h"
#include "storage/columnar/batch_decoder.h"
#include "storage/columnar/metadata_codec.h"
#include "storage/columnar/scan.h"

namespace nyvalo::storage::columnar::reader {

Result<index::sparse::Bm25Snapshot> bm25_snapshot_from_segment(const std::filesystem::path& path) {
  NYVALO_ASSIGN_OR_RETURN(SegmentFile file, open_segment_file(path));
  std::vector<int> fields;
  for (const char* name : {"id", "text"}) {
    // A column missing from the schema gives no index and is left out here. The batch decoders
    // then report it when the batch is decoded.
    if (int index = first_field_index(*file.schema, name); index >= 0) fields.push_back(index);
  }
  // Sorting puts the fields in schema order, so their leaves are requested in ascending order.
  std::sort(fields.begin(), fields.end());
  NYVALO_ASSIGN_OR_RETURN(auto batches,
                          file.batches(file.all_row_groups(), file.leaf_columns(fields)));
  // The whole segment's texts are indexed as one batch; the views point into the batches read,
  // or into `repaired` for the few texts that are not valid UTF-8.
  std::vector<std::shared_ptr<arrow::RecordBatch>> held;
  // ids[i] and texts[i] describe the same row across all batches read.
  std::vector<uint64_t> ids;
  std::vector<std::string_view> texts;
  // A deque is used because emplace_back on it does not move earlier elements, so views into texts
  // already repaired stay valid.
  std::deque<std::string> repaired;
  while (true) {
    NYVALO_ASSIGN_OR_RETURN(std::shared_ptr<arrow::RecordBatch> read, read_next_batch(*batches));
    std::shared_ptr<arrow::RecordBatch> batch = std::move(read);
    if (!batch) break;
    NYVALO_ASSIGN_OR_RETURN(const arrow::UInt64Array* id_column, metadata_codec::id_column(*batch));
    NYVALO_ASSIGN_OR_RETURN(const arrow::StringArray* text_column, metadata_codec::text_column(*batch));
    for (int64_t r = 0; r < batch->num_rows(); ++r) {
      std::string_view text = text_column->GetView(r);
      // Only invalid UTF-8 is copied and repaired. Valid text is viewed in place inside the batch.
      if (!base::utf8::is_valid(text)) {
        metadata_codec::assign_text(repaired.emplace_back(), text);
        text = repaired.back();
      }
      ids.push_back(id_column->Value(r));
      texts.push_back(text);
    }
    // The batch is held until the builder runs, because the views in `texts` point into its
    // buffers.
    held.push_back(std::move(batch));
  }
  index::sparse::Bm25Builder builder;
  builder.add_batch(ids, texts);
  return std::move(builder).finish();
}

index::sparse::Bm25Snapshot bm25_snapshot_from_documents(std::span<const ColumnarDoc> documents,
                                                         const index::sparse::batch::TokenizedBatch* tokenized) {
  std::vector<uint64_t> ids(documents.size());
  for (size_t i = 0; i < documents.size(); ++i) ids[i] = documents[i].id;
  index::sparse::Bm25Builder builder;
  // With a tokenized batch, the documents' texts are not read at all; only their ids are taken.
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
  // Without a tokenized batch, the texts are tokenized here first and then encoded exactly as a
  // pre-tokenized batch would be.
  if (tokenized != nullptr) return index::sparse::encode_batch_images(ids, *tokenized);
  std::vector<std::string_view> texts(documents.size());
  for (size_t i = 0; i < documents.size(); ++i) texts[i] = documents[i].text;
  return index::sparse::encode_batch_images(ids, index::sparse::batch::tokenize_batch(texts));
}

}  // namespace nyvalo::storage::columnar::reader
