/*
 * Binds the DiskANN magic to the shared graph codec: writing and decoding both pass
 * index_blob::kMagicDiskann to hnsw_codec, and reading a file loads its whole bytes, then decodes
 * them.
 */
#include "index/dense/diskann_codec.h"

#include "base/file_io.h"

namespace nyvalo::index::dense::diskann_codec {

Status write_index_file(const std::filesystem::path& path, const HnswIndex& graph, GraphFileRows rows) {
  return hnsw_codec::write_graph_file(path, index_blob::kMagicDiskann, graph, rows);
}

Result<HnswIndex> decode_index(std::span<const uint8_t> bytes) {
  return hnsw_codec::decode_graph(index_blob::kMagicDiskann, bytes);
}

Result<HnswIndex> read_index_file(const std::filesystem::path& path) {
  // A failed read returns its status before any decoding is tried.
  NYVALO_ASSIGN_OR_RETURN(const std::vector<uint8_t> bytes, base::read_file(path));
  return decode_index(bytes);
}

}  // namespace nyvalo::index::dense::diskann_codec
