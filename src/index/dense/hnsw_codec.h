// Blob files of the proximity graph: the table graph and the per-segment graphs ("NHM1").
#pragma once

#include <filesystem>
#include <span>

#include "base/result.h"
#include "index/dense/hnsw_index.h"
#include "index/index_blob.h"

namespace nyvalo::index::dense::hnsw_codec {

// Writes an "NHM1" blob through the temporary-file-and-rename routine.
Status write_index_file(const std::filesystem::path& path, const HnswIndex& graph);

// Reads an "NHM1" blob; a graph that could make a search read outside it is refused.
Result<HnswIndex> decode_index(std::span<const uint8_t> bytes);

// Reads an "NHM1" blob file; same result as decode_index of its bytes.
Result<HnswIndex> read_index_file(const std::filesystem::path& path);

// Shared by both graph magics: decode with `magic`, then the structural graph check.
Result<HnswIndex> decode_graph(index_blob::Magic magic, std::span<const uint8_t> bytes);

}  // namespace nyvalo::index::dense::hnsw_codec

namespace nyvalo::index::index_blob {

template <>
struct Archive<dense::HnswIndex> {
  static const RecordLayout& layout();
  static size_t size_hint(const dense::HnswIndex& graph);
  static void write(ArchiveWriter& writer, const dense::HnswIndex& graph);
  static Result<dense::HnswIndex> read(const ArchiveView& view);
};

}  // namespace nyvalo::index::index_blob
