#include "index/dense/hnsw_codec.h"

#include "base/file_io.h"
#include "base/huge_pages.h"

#include <array>
#include <string>
#include <vector>

namespace nyvalo::index::dense::hnsw_codec {

Status write_index_file(const std::filesystem::path& path, const HnswIndex& graph) {
  return index_blob::write_blob_file(path, index_blob::kMagicHnsw, graph);
}

Result<HnswIndex> decode_graph(index_blob::Magic magic, std::span<const uint8_t> bytes) {
  NYVALO_ASSIGN_OR_RETURN(HnswIndex graph, index_blob::decode<HnswIndex>(magic, bytes));
  // An empty graph is what a build of nothing is written as: it reads back as itself and a
  // search of it answers nothing.
  if (graph.ids.empty()) return graph;
  NYVALO_TRY(check_graph(graph));
  graph.nav = build_nav_aid(graph);
  return graph;
}

Result<HnswIndex> decode_index(std::span<const uint8_t> bytes) {
  return decode_graph(index_blob::kMagicHnsw, bytes);
}

Result<HnswIndex> read_index_file(const std::filesystem::path& path) {
  NYVALO_ASSIGN_OR_RETURN(const std::vector<uint8_t> bytes, base::read_file(path));
  return decode_index(bytes);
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
  size_t bytes = 8 * g.ids.size() + 32 * g.ids.size() + 40 + 4 * g.rows.size() * g.dim;
  for (uint8_t count : g.link_counts) bytes += 4 * count;
  return bytes;
}

void Archive<dense::HnswIndex>::write(ArchiveWriter& w, const dense::HnswIndex& g) {
  if (!g.arrays_fit()) {
    w.fail("graph arrays do not match its node count");
    return;
  }
  const size_t n = g.ids.size();
  std::vector<std::span<const float>> rows(n);
  std::vector<std::span<const uint32_t>> links(n);
  for (size_t node = 0; node < n; ++node) {
    rows[node] = g.vector(node);
    links[node] = g.links(node);
  }
  const ListSpan ids = w.append_array<uint64_t>(g.ids);
  const ListSpan vectors = w.append_nested(rows, [](float value) { return std::bit_cast<uint32_t>(value); });
  const ListSpan neighbors = w.append_nested(links, [](uint32_t node) { return node; });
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
  const size_t n = g.ids.size();
  if (v.lists[1].count != n || v.lists[2].count != n) {
    return Err("graph lists differ in length: " + std::to_string(n) + " ids, " +
               std::to_string(v.lists[1].count) + " vectors, " + std::to_string(v.lists[2].count) +
               " neighbour lists");
  }
  g.entry = v.u32(28);
  for (size_t node = 0; node < n; ++node) {
    if (v.inner(1, node).count != g.dim) {
      return Err("graph vector " + std::to_string(node) + " is not " + std::to_string(g.dim) +
                 " long");
    }
  }
  // The validator has placed every row in order without overlap, so the rows fit in the image.
  // Rows and links are walked at random: large pages are asked for before the arrays are first
  // written, so they are placed on them from the start.
  std::vector<float> values;
  values.reserve(n * g.dim);
  g.link_slots.reserve(n * dense::kMaxNeighbors);
  base::advise_huge_pages(values.data(), n * g.dim * sizeof(float), false);
  base::advise_huge_pages(g.link_slots.data(), n * dense::kMaxNeighbors * sizeof(uint32_t), false);
  values.resize(n * g.dim);
  g.link_slots.assign(n * dense::kMaxNeighbors, 0);
  g.link_counts.assign(n, 0);
  for (size_t node = 0; node < n; ++node) {
    const ListSpan row = v.inner(1, node);
    if (row.count != 0 && !v.source.read(row.start, values.data() + node * g.dim, row.count * 4)) {
      v.note_read_error();
    }
    const ListSpan links = v.inner(2, node);
    if (links.count > dense::kMaxNeighbors) {
      return Err("graph node " + std::to_string(node) + " has more than 16 neighbours");
    }
    if (links.count != 0 && !v.source.read(links.start, g.link_slots.data() + node * dense::kMaxNeighbors, links.count * 4)) {
      v.note_read_error();
    }
    g.link_counts[node] = static_cast<uint8_t>(links.count);
  }
  g.set_rows(std::move(values));
  return g;
}

}  // namespace nyvalo::index::index_blob
