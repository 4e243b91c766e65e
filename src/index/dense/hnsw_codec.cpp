#include "index/dense/hnsw_codec.h"

#include "base/file_io.h"

#include <array>
#include <limits>

namespace nyvalo::index::dense::hnsw_codec {

Status write_index_file(const std::filesystem::path& path, const HnswIndex& graph) {
  return index_blob::write_blob_file(path, index_blob::kMagicHnsw, graph);
}

Result<HnswIndex> decode_graph(index_blob::Magic magic, std::span<const uint8_t> bytes) {
  auto graph = index_blob::decode<HnswIndex>(magic, bytes);
  if (!graph) return graph;
  if (auto ok = check_graph(*graph); !ok) return Err(std::move(ok.error()));
  return graph;
}

Result<HnswIndex> decode_index(std::span<const uint8_t> bytes) {
  return decode_graph(index_blob::kMagicHnsw, bytes);
}

Result<HnswIndex> read_index_file(const std::filesystem::path& path) {
  auto bytes = base::read_file(path);
  if (!bytes) return Err(std::move(bytes.error()));
  return decode_index(*bytes);
}

}  // namespace nyvalo::index::dense::hnsw_codec

namespace nyvalo::index::index_blob {

namespace {

constexpr std::array<ListField, 3> kGraphLists = {{
    {4, ElementKind::kU64},         // ids
    {12, ElementKind::kListOfF32},  // vectors
    {20, ElementKind::kListOfU32},  // neighbors
}};

}  // namespace

const RecordLayout& Archive<dense::HnswIndex>::layout() {
  static const RecordLayout layout{32, 4, kGraphLists, -1};
  return layout;
}

size_t Archive<dense::HnswIndex>::size_hint(const dense::HnswIndex& g) {
  size_t bytes = 8 * g.ids.size() + 16 * (g.vectors.size() + g.neighbors.size()) + 40;
  for (const auto& v : g.vectors) bytes += 4 * v.size();
  for (const auto& n : g.neighbors) bytes += 4 * n.size();
  return bytes;
}

void Archive<dense::HnswIndex>::write(ArchiveWriter& w, const dense::HnswIndex& g) {
  const ListSpan ids = w.append_array<uint64_t>(g.ids);
  const ListSpan vectors = w.append_nested(g.vectors, [](float value) { return std::bit_cast<uint32_t>(value); });
  const ListSpan neighbors = w.append_nested(g.neighbors, [&w](size_t node) {
    if (node > std::numeric_limits<uint32_t>::max()) w.fail("graph node index exceeds 32 bits");
    return static_cast<uint32_t>(node);
  });
  w.align(4);
  w.put_u32(g.dim);
  w.put_list(ids);
  w.put_list(vectors);
  w.put_list(neighbors);
  w.put_u32(g.entry);
}

Result<dense::HnswIndex> Archive<dense::HnswIndex>::read(const ArchiveView& v) {
  dense::HnswIndex g;
  g.dim = v.u32(0);
  v.copy(v.lists[0], g.ids);
  g.vectors.resize(v.lists[1].count);
  for (size_t i = 0; i < g.vectors.size(); ++i) v.copy(v.inner(1, i), g.vectors[i]);
  g.neighbors.resize(v.lists[2].count);
  std::vector<uint32_t> links;
  for (size_t i = 0; i < g.neighbors.size(); ++i) {
    v.copy(v.inner(2, i), links);
    g.neighbors[i].assign(links.begin(), links.end());
  }
  g.entry = v.u32(28);
  return g;
}

}  // namespace nyvalo::index::index_blob
