/*
 * Saves a graph's links to a file and rebuilds a graph from such a file. write_links_file stores
 * one byte of link count per node and each node's used links back to back, then a record of the
 * scalars, a checksum and the two list spans. decode_links opens and validates the archive, and
 * read_links checks the counts, the checksum, the entry and every link's range before spreading
 * the links into fixed-width slots. graph_of_links then joins those links with the node ids and
 * rows into an HnswIndex, checks it and builds its navigation aid.
 */
#include "index/dense/graph_links_codec.h"

#include <array>
#include <cstring>
#include <string>

#include "base/checksum.h"
#include "base/file_io.h"
#include "base/huge_pages.h"
#include "index/dense/nav_aid.h"
#include "index/index_blob.h"

namespace nyvalo::index::dense::links_codec {

namespace {

using index_blob::ArchiveView;
using index_blob::ArchiveWriter;
using index_blob::ElementKind;
using index_blob::ListField;
using index_blob::ListSpan;
using index_blob::RecordLayout;

// The record: dim, width, entry and node count (u32 each), the key and the checksum (u64 each),
// then the list of link counts (one byte per node) and the list of links (each node's, back to
// back, without the unused slots).
constexpr uint32_t kKeyField = 16;
// Offsets follow the four u32 scalars at 0, 4, 8 and 12: the key at 16, the checksum at 24, and
// the two list descriptors at 32 and 40, for a 48-byte record aligned to 8.
constexpr uint32_t kChecksumField = 24;
constexpr std::array<ListField, 2> kLists = {{
    {32, ElementKind::kByte},  // link counts
    {40, ElementKind::kU32},   // links
}};
const RecordLayout kLayout{48, 8, kLists, -1};

// The record's scalars as the checksum sums them, ahead of the lists.
std::array<uint8_t, 24> scalar_bytes(uint32_t dim, uint32_t width, uint32_t entry, uint32_t nodes, uint64_t key) {
  // Writer and reader both feed these 24 bytes (16 of words, 8 of key, in host byte order) to the
  // checksum first, so the two sums only agree if both build them this way.
  std::array<uint8_t, 24> out{};
  const std::array<uint32_t, 4> words = {dim, width, entry, nodes};
  std::memcpy(out.data(), words.data(), sizeof(words));
  std::memcpy(out.data() + sizeof(words), &key, sizeof(key));
  return out;
}

template <class T>
std::span<const uint8_t> bytes_of(std::span<const T> values) {
  // The span covers count times sizeof(T) bytes, so it hashes the values exactly as they sit in
  // memory.
  return {reinterpret_cast<const uint8_t*>(values.data()), values.size_bytes()};
}

Result<GraphLinks> read_links(const ArchiveView& v) {
  GraphLinks out;
  const uint32_t dim = v.u32(0);
  const uint32_t width = v.u32(4);
  const uint32_t entry = v.u32(8);
  const uint32_t nodes = v.u32(12);
  const uint64_t key = v.u64(kKeyField);
  // The counts list holds one byte per node, so its length must equal the node count.
  if (v.lists[0].count != nodes) return Err("links file lists " + std::to_string(v.lists[0].count) + " nodes of " + std::to_string(nodes));
  if (nodes == 0 || dim == 0) return Err("links file holds no graph");
  if (width == 0 || width > kMaxNeighbors) return Err("links file records " + std::to_string(width) + " links per node");
  std::vector<uint32_t> links;
  v.copy(v.lists[0], out.link_counts);
  v.copy(v.lists[1], links);
  if (!v.read_error.empty()) return Err(v.read_error);
  base::Checksum64Stream sum;
  sum.add(scalar_bytes(dim, width, entry, nodes, key));
  // The counts and links are summed in the order the writer summed them, since the checksum
  // depends on that order.
  sum.add(bytes_of(std::span<const uint8_t>(out.link_counts)));
  sum.add(bytes_of(std::span<const uint32_t>(links)));
  if (sum.value() != v.u64(kChecksumField)) return Err("links file checksum does not match its contents");
  // The checksum is checked before any range, so a corrupted file is reported as a checksum
  // mismatch.
  if (entry >= nodes) return Err("links file entry " + std::to_string(entry) + " is not a node");
  out.dim = dim;
  out.width = width;
  out.entry = entry;
  out.key = key;
  // Each node owns width slots and unused slots stay 0; with width 4, node 2's three links land in
  // slots 8, 9 and 10, and slot 11 stays 0.
  out.link_slots.assign(size_t{nodes} * width, 0);
  size_t at = 0;
  for (size_t node = 0; node < nodes; ++node) {
    const size_t count = out.link_counts[node];
    // Comparing the links left against count keeps at + count from overflowing.
    if (count > width || links.size() - at < count) {
      return Err("links file node " + std::to_string(node) + " has more links than its graph holds");
    }
    for (size_t i = 0; i < count; ++i, ++at) {
      if (links[at] >= nodes) {
        return Err("links file node " + std::to_string(node) + " links to " + std::to_string(links[at]) + " of " +
                   std::to_string(nodes) + " nodes");
      }
      out.link_slots[node * width + i] = links[at];
    }
  }
  // Every stored link must belong to some node's count.
  if (at != links.size()) return Err("links file holds more links than its counts give");
  // Walks read the slots at random: large pages are asked for once they are written.
  base::advise_huge_pages(out.link_slots.data(), out.link_slots.size() * sizeof(uint32_t), false);
  return out;
}

}  // namespace

Status write_links_file(const std::filesystem::path& path, const HnswIndex& graph, uint64_t key) {
  if (!graph.arrays_fit() || graph.size() == 0 || graph.entry >= graph.size()) {
    return Err("graph arrays do not match its node count");
  }
  // The record stores counts and node ids as u32.
  if (graph.size() > UINT32_MAX) return Err("graph of " + std::to_string(graph.size()) + " nodes has no links file");
  const auto dim = static_cast<uint32_t>(graph.dim);
  const auto width = static_cast<uint32_t>(graph.width);
  const auto entry = static_cast<uint32_t>(graph.entry);
  const auto nodes = static_cast<uint32_t>(graph.size());
  return base::write_streamed_via_temp(path, index_blob::kTempExtension, [&](int fd) {
    ArchiveWriter writer(index_blob::kMagicGraphLinks, index_blob::FileSink{fd});
    base::Checksum64Stream sum;
    sum.add(scalar_bytes(dim, width, entry, nodes, key));
    std::vector<uint8_t> counts(graph.size());
    // Each count is stored in one byte; the reader rejects any count above width.
    for (size_t node = 0; node < graph.size(); ++node) counts[node] = static_cast<uint8_t>(graph.links(node).size());
    const ListSpan count_list = writer.append_array<uint8_t>(counts);
    sum.add(counts);
    // The u32 links list must start aligned after the byte-sized counts.
    writer.align(alignof(uint32_t));
    // Links are appended node by node, so the list's span is tallied here rather than taken from
    // one append.
    ListSpan link_list{writer.position(), 0};
    for (size_t node = 0; node < graph.size(); ++node) {
      const std::span<const uint32_t> links = graph.links(node);
      writer.append_array<uint32_t>(links);
      sum.add(bytes_of(links));
      link_list.count += links.size();
    }
    // The record goes after both lists, aligned for its u64 fields, with its fields in kLayout's
    // offset order.
    writer.align(kLayout.align);
    writer.put_u32(dim);
    writer.put_u32(width);
    writer.put_u32(entry);
    writer.put_u32(nodes);
    writer.put_u64(key);
    writer.put_u64(sum.value());
    writer.put_list(count_list);
    writer.put_list(link_list);
    return std::move(writer).finish_to_sink();
  });
}

Result<GraphLinks> decode_links(std::span<const uint8_t> bytes) {
  NYVALO_ASSIGN_OR_RETURN(const std::span<const uint8_t> payload,
                          index_blob::open_payload(index_blob::kMagicGraphLinks, bytes));
  NYVALO_ASSIGN_OR_RETURN(const ArchiveView view, index_blob::validate(payload, kLayout));
  return read_links(view);
}

Result<HnswIndex> graph_of_links(GraphLinks links, std::vector<uint64_t> ids, GraphRows rows) {
  const size_t n = links.size();
  // Ids and rows pair with nodes by position, so each must have one entry per node.
  if (ids.size() != n || rows.rows.size() != n) {
    return Err("links file holds " + std::to_string(n) + " nodes where its rows are " + std::to_string(rows.rows.size()));
  }
  HnswIndex graph;
  graph.dim = links.dim;
  graph.width = links.width;
  graph.entry = links.entry;
  graph.ids = std::move(ids);
  graph.rows = std::move(rows.rows);
  graph.row_blocks = std::move(rows.blocks);
  graph.link_counts = std::move(links.link_counts);
  graph.link_slots = std::move(links.link_slots);
  // The graph is checked before its navigation aid is built from it.
  NYVALO_TRY(check_graph(graph));
  graph.nav = build_nav_aid(graph);
  return graph;
}

}  // namespace nyvalo::index::dense::links_codec
