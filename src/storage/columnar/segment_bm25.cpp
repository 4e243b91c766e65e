#include "storage/columnar/segment_bm25.h"

#include <arrow/api.h>

#include <algorithm>

#include "base/utf8.h"
#include "storage/columnar/arrow_util.h"
#include "storage/columnar/batch_decoder.h"
#include "storage/columnar/metadata_codec.h"
#include "storage/columnar/scan.h"

namespace nyvalo::storage::columnar::reader {

Result<index::sparse::Bm25Snapshot> bm25_snapshot_from_segment(const std::filesystem::path& path) {
  NYVALO_ASSIGN_OR_RETURN(SegmentFile file, open_segment_file(path));
  std::vector<int> fields;
  for (const char* name : {"id", "text"}) {
    if (int index = first_field_index(*file.schema, name); index >= 0) fields.push_back(index);
  }
  std::sort(fields.begin(), fields.end());
  NYVALO_ASSIGN_OR_RETURN(auto batches,
                          file.batches(file.all_row_groups(), file.leaf_columns(fields)));
  index::sparse::Bm25Builder builder;
  std::string repaired;
  while (true) {
    NYVALO_ASSIGN_OR_RETURN(std::shared_ptr<arrow::RecordBatch> read, read_next_batch(*batches));
    std::shared_ptr<arrow::RecordBatch> batch = std::move(read);
    if (!batch) break;
    NYVALO_ASSIGN_OR_RETURN(const arrow::UInt64Array* ids, metadata_codec::id_column(*batch));
    NYVALO_ASSIGN_OR_RETURN(const arrow::StringArray* texts, metadata_codec::text_column(*batch));
    for (int64_t r = 0; r < batch->num_rows(); ++r) {
      std::string_view text = texts->GetView(r);
      if (!base::utf8::is_valid(text)) {
        metadata_codec::assign_text(repaired, text);
        text = repaired;
      }
      builder.add(ids->Value(r), text);
    }
  }
  return std::move(builder).finish();
}

index::sparse::Bm25Snapshot bm25_snapshot_from_documents(std::span<const ColumnarDoc> documents) {
  index::sparse::Bm25Builder builder;
  for (const ColumnarDoc& doc : documents) builder.add(doc.id, doc.text);
  return std::move(builder).finish();
}

}  // namespace nyvalo::storage::columnar::reader
