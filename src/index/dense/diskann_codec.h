// Blob files of the DiskANN graph ("NDA1"): the same archive as the proximity graph under its
// own magic, so the two kinds of file are never mistaken for each other.
#pragma once

#include <filesystem>
#include <span>

#include "base/result.h"
#include "index/dense/diskann.h"
#include "index/dense/hnsw_codec.h"

namespace nyvalo::index::dense::diskann_codec {

// Writes an "NDA1" blob through the temporary-file-and-rename routine.
Status write_index_file(const std::filesystem::path& path, const HnswIndex& graph);

// Reads an "NDA1" blob; a graph that could make a search read outside it is refused.
Result<HnswIndex> decode_index(std::span<const uint8_t> bytes);

// Reads an "NDA1" blob file; same result as decode_index of its bytes.
Result<HnswIndex> read_index_file(const std::filesystem::path& path);

}  // namespace nyvalo::index::dense::diskann_codec
