// The one reader of a segment's vector files for the engine (the raw "<stem>.vectors.bin" and the
// 8-bit "<stem>.vectors.q.bin"), and the one rule for whose a raw file is and which version it has.
// Loads, searches, rescoring and reads by id all go through it; the writers are index_files.h's.
//
// The rule: a raw file of the checked layout (version 2) carries a checksum keyed by its owner,
// segment_file_owner(table, segment). It is the owner's only when that checksum verifies for the
// owner; otherwise (a changed byte, another table's or segment's file put in its place) it is
// refused. A file of the plain layout (version 1) has no checksum: it is read, but never trusted
// in place of the segment's own vectors. 8-bit files carry no owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/mapped_file.h"
#include "base/result.h"
#include "engine/index_build/paths.h"
#include "index/dense/snapshot_blob.h"
#include "storage/cache.h"

namespace nyvalo::engine::persist {

using storage::cache::StorageCaches;

// The owner a segment's index files (vector, BM25 and lexicon files) are keyed for: the table and
// the segment file's name, "<table>/<segment>".
std::string segment_file_owner(std::string_view table, std::string_view segment);

// Whose a raw segment vector file is, by the rule above.
enum class VectorFileOwnership : uint8_t {
  kPlain,     // version 1: read, never trusted in place of the segment's vectors
  kVerified,  // version 2, its checksum verifies for the owner
  kForeign,   // version 2, its checksum does not verify: refused
};

// Whether the file can verify for an owner at all: the checked layout, with its checksum.
bool has_owner_checksum(const index::dense::vector_codec::SnapshotView& view);

// The rule applied to a file read in place (one pass over its lists).
VectorFileOwnership ownership_of(const index::dense::vector_codec::SnapshotView& view, std::string_view owner);

// The same, from base::checksum64 of the id list's bytes and of the value list's bytes (for a
// reader that sums the values as it reads them).
VectorFileOwnership ownership_of_sums(const index::dense::vector_codec::SnapshotView& view, std::string_view owner,
                                      uint64_t ids_sum, uint64_t data_sum);

// A segment vector file as a search reads it: the map, and the rows of its codec when they read
// (`raw` views into `map`, which it keeps alive; `quant` is a decoded copy).
struct SegmentVectorRows {
  base::MappedFile map;
  std::optional<index::dense::vector_codec::SnapshotView> raw;
  std::optional<index::dense::QuantVectorSnapshot> quant;

  // The length of the vectors; none when the file's rows do not read.
  std::optional<size_t> dim() const;
};

// A raw or 8-bit file (its codec decided by storage::segment_vector_codec from its name), mapped
// through `caches` when given; the error is that of the map. Raw rows are read in place, and only
// when the file is its owner's (the owner read from the path's place in the layout; a path outside
// the layout has none to check); 8-bit rows are decoded. Rows that do not read leave `raw` and
// `quant` empty.
Result<SegmentVectorRows> read_segment_vector_rows(const Path& path, StorageCaches* caches);

// The length of the vectors of a raw or 8-bit file, as read_segment_vector_rows reads the file, except
// that a raw file's length is taken from its header without the pass over its rows that checks its
// owner (a length is not a row); none when the file's rows do not read.
Result<std::optional<size_t>> read_segment_vector_length(const Path& path, StorageCaches* caches);

// An 8-bit file's rows decoded, mapped through `caches` when given; the error of the map or the
// decode.
Result<index::dense::QuantVectorSnapshot> read_segment_quant_rows(const Path& path, StorageCaches* caches);

// A segment's raw vector file copied out (mapped through `caches` when given); none when absent.
// A file of the checked layout that is not the owner's is refused.
MaybeResult<index::dense::VectorSnapshot> load_segment_vector_sidecar(const Path& root, std::string_view table,
                                                                      std::string_view segment, StorageCaches* caches);

}  // namespace nyvalo::engine::persist
