// Blob files of the DiskANN graph ("NDA1"): the same archive as the proximity graph under its
// own magic, so the two kinds of file are never mistaken for each other.
#pragma once

#include <filesystem>
#include <span>

#include "base/result.h"
#include "index/dense/diskann.h"
#include "index/dense/hnsw_codec.h"

namespace nyvalo::index::dense::diskann_codec {

// Writes an "NDA1" blob through the temporary-file-and-rename routine, in the layout asked for
// (the two layouts of hnsw_codec.h).
Status write_index_file(const std::filesystem::path& path, const HnswIndex& graph,
                        GraphFileRows rows = GraphFileRows::kInFile);

// Reads an "NDA1" blob of the first layout; a graph that could make a search read outside it is
// refused, as is a file of the second layout.
Result<HnswIndex> decode_index(std::span<const uint8_t> bytes);

// Reads an "NDA1" blob file; same result as decode_index of its bytes.
Result<HnswIndex> read_index_file(const std::filesystem::path& path);

}  // namespace nyvalo::index::dense::diskann_codec
