/*
 * Reads the id and text of every row of a segment, in file order. Only the fields named id and
 * text are read. Each batch read is kept in `held`, so that the string views into it stay valid. A
 * text that is not valid UTF-8 is rewritten by metadata_codec::assign_text into a string in
 * `repaired`, and the text's view points there instead; a deque keeps earlier strings in place as
 * new ones are added.
 */
#include "storage/columnar/segment_texts.h"

#include <arrow/api.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "storage/columnar/arrow_util.h"
#include "storage/columnar/batch_decoder.h"
#include "storage/columnar/metadata_codec.h"
#include "storage/columnar/scan.h"

namespace nyvalo::storage::columnar::reader {

Result<SegmentTexts> read_segment_texts(const std::filesystem::path& path) {
  NYVALO_ASSIGN_OR_RETURN(SegmentFile file, open_segment_file(path));
  std::vector<int> fields;
  for (const char* name : {"id", "text"}) {
    if (int index = first_field_index(*file.schema, name); index >= 0) fields.push_back(index);
  }
  // The field indices are put in ascending order whichever of the two names comes first in the
  // file.
  std::sort(fields.begin(), fields.end());
  NYVALO_ASSIGN_OR_RETURN(auto batches,
                          file.batches(file.all_row_groups(), file.leaf_columns(fields)));
  SegmentTexts out;
  while (true) {
    NYVALO_ASSIGN_OR_RETURN(std::shared_ptr<arrow::RecordBatch> read, read_next_batch(*batches));
    std::shared_ptr<arrow::RecordBatch> batch = std::move(read);
    if (!batch) break;
    // Any error from finding either column in a batch ends the whole read, and no partial result
    // is returned.
    NYVALO_ASSIGN_OR_RETURN(const arrow::UInt64Array* id_column, metadata_codec::id_column(*batch));
    NYVALO_ASSIGN_OR_RETURN(const arrow::StringArray* text_column, metadata_codec::text_column(*batch));
    for (int64_t r = 0; r < batch->num_rows(); ++r) {
      std::string_view text = text_column->GetView(r);
      if (!base::utf8::is_valid(text)) {
        metadata_codec::assign_text(out.repaired.emplace_back(), text);
        text = out.repaired.back();
      }
      out.ids.push_back(id_column->Value(r));
      out.texts.push_back(text);
    }
    out.held.push_back(std::move(batch));
  }
  return out;
}

}  // namespace nyvalo::storage::columnar::reader
