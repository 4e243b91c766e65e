// The damage checks of a table load: a listed segment file that is missing, a segment whose rows
// disagree with its manifest entry, and a segment's BM25 or vector file that was not built from its
// rows. A check that fails names the file; the caller decides whether it refuses the table or
// rebuilds the file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mapped_file.h"
#include "base/result.h"
#include "engine/persist/load_support.h"
#include "index/dense/vector_codec.h"
#include "index/sparse/bm25.h"
#include "storage/columnar/schema.h"
#include "storage/manifest.h"

namespace nyvalo::engine::persist {

// The manifest entry of a listed segment; none when the manifest has no metadata for it.
const SegmentMeta* entry_of(const TableManifestFile& manifest, std::string_view name);

// Each listed segment's path; a listed file that is missing refuses the table, so its rows are
// never dropped without a word.
Result<std::vector<std::pair<std::string, Path>>> listed_segment_paths(const Path& root, std::string_view table,
                                                                       const TableManifestFile& manifest);

// A segment file whose row count or ids disagree with its manifest entry is not the file the
// manifest listed (another table's segment put in its place, a file cut short): its table is
// refused, naming the file, rather than answering foreign rows or missing its own. An entry that
// records neither (all zero: a segment listed before its metadata was kept) is not checked; a
// count of 0 checks the ids alone.
Status check_segment_matches_entry(const Path& path, const SegmentMeta* meta, uint64_t rows,
                                   std::optional<std::pair<uint64_t, uint64_t>> ids);

// Smallest and largest id of rows read; none without rows.
std::optional<std::pair<uint64_t, uint64_t>> id_bounds_of(std::span<const ColumnarDoc> rows);

// Why a segment's BM25 file was not built from these rows (empty when it may have been): its
// document count differs, or it names a document the segment does not hold (another table's
// file, postings that decode to other ids).
std::string bm25_file_disagreement(const sparse::Bm25Snapshot& snapshot, std::span<const uint64_t> row_ids);

// A segment's vector file as the load reads it: the rows of the mapped file in place, the rows
// read into the rows the table's vector store readied for them (see staged_vectors.h), or (a file
// whose lists cannot be read in place, or one rebuilt from the segment) a copy. The map is held
// for the load only. `verified`: the file is of the checked layout and its checksum holds for
// this table and segment, so its rows may stand in for the segment's own vectors.
struct SegmentVectorFile {
  base::MappedFile map;
  std::optional<dense::VectorSnapshot> copy;
  uint32_t dim = 0;
  std::span<const uint64_t> ids;
  const float* data = nullptr;  // ids.size() rows of dim values, unless they lie in `blocks`
  // Read into readied rows: row i is row first + i of blocks of per_block rows each.
  const float* const* blocks = nullptr;
  size_t per_block = 0;
  size_t first = 0;
  bool verified = false;

  std::span<const float> row(size_t i) const {
    if (blocks == nullptr) return {data + i * dim, dim};
    const size_t at = first + i;
    return {blocks[at / per_block] + (at % per_block) * dim, dim};
  }

  static SegmentVectorFile of_copy(dense::VectorSnapshot snapshot) {
    SegmentVectorFile file;
    file.copy = std::move(snapshot);
    file.dim = file.copy->dim;
    file.ids = std::span<const uint64_t>(file.copy->ids).first(file.copy->complete_rows());
    file.data = file.copy->data.data();
    return file;
  }
};

// Why a segment's raw-vector file does not hold the vectors of these rows (empty when it does):
// every row that carries a vector in the segment must find the same bits in the file, and the
// file holds no other row. The rows' vectors are read with them, so the check costs one
// comparison per value.
std::string vector_file_disagreement(const SegmentVectorFile& file, std::span<const ColumnarDoc> rows);

}  // namespace nyvalo::engine::persist
