// Rows of a table's vector store readied before the segments' vector files are read, so that each
// file is read straight into the rows its vectors will take in the store. A file is read in
// pieces, each summed while it is still in cache: the file's checksum and, when a graph file takes
// its rows from the table, the hash that graph file keeps of each row. The store then takes the
// rows where they lie (load_vectors.h), and the graph restore takes the hashes instead of reading
// the rows again to hash them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mapped_file.h"
#include "engine/persist/load_checks.h"
#include "engine/persist/load_support.h"
#include "index/vector_arena.h"

namespace nyvalo::engine::persist {

// The rows readied for every vector of a table load, in the order the load stores its rows.
struct StagedVectorRows {
  index::VectorArena arena;          // its row length set and its rows readied; no row appended
  std::vector<const float*> blocks;  // the readied chunks' first values, in row order
  bool hashing = false;              // each row's hash is taken as it is read
  std::vector<uint64_t> row_hashes;  // by row, when hashing
  bool handed = false;               // the arena went to the table as its vector store
  uint64_t stored_epoch = 0;         // the table's vector epoch once the rows were stored
};

// Where one segment's vector file is read: its `rows` rows into the staged rows from `first` on.
// `map` is the file as mapped when its header was read.
struct VectorRowsTarget {
  StagedVectorRows* staged = nullptr;
  size_t first = 0;
  size_t rows = 0;
  base::MappedFile map;
};

// The segment's vector file at `path`; none when it is absent or does not load (`failure` then
// says why). Its structure is checked and, for the checked layout, its checksum keyed by `owner`
// verified. A file of the checked layout with the rows `target` readied room for is read into
// those rows; any other is read in place from its map (or copied, when its lists cannot be).
std::optional<SegmentVectorFile> read_segment_vector_file(const Path& path, std::string_view owner,
                                                          VectorRowsTarget& target, std::string& failure);

}  // namespace nyvalo::engine::persist
