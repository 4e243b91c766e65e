// Blob files of a proximity graph's links alone ("NGL1"): no ids and no vectors, for a graph whose
// rows lie in other files its reader already holds (a bulk-ingested table's segments graph, whose
// rows are its segments' vector files). The file holds each node's link count and links, the
// entry, the width and the vector length, a key the writer binds the file to (whatever names the
// rows it was built over: a reader compares it with its own) and a checksum of all of it, so a
// damaged file or one written for other rows is refused rather than walked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "base/result.h"
#include "index/dense/hnsw_index.h"
#include "index/dense/row_block.h"

namespace nyvalo::index::dense::links_codec {

// A links file as read: checked for itself (its checksum, each count at most `width`, the entry
// and every link below the node count), not yet joined to rows.
struct GraphLinks {
  size_t dim = 0;
  size_t width = 0;
  size_t entry = 0;
  uint64_t key = 0;
  std::vector<uint8_t> link_counts;  // one per node
  std::vector<uint32_t> link_slots;  // `width` per node, the unused ones 0

  size_t size() const { return link_counts.size(); }
};

// Writes the links, entry, width and length of a built graph (not empty) with `key`, through the
// temporary-file-and-rename routine.
Status write_links_file(const std::filesystem::path& path, const HnswIndex& graph, uint64_t key);

// Reads a links blob; refused when the header, the archive or the checksum does not hold, or a
// count or link is out of range.
Result<GraphLinks> decode_links(std::span<const uint8_t> bytes);

// The graph of `links` over `ids` and `rows`, node n being ids[n] at rows.rows[n] (each
// links.dim values long); refused when their counts are not the node count. The start finder is
// derived from it, as for a graph file that holds none.
Result<HnswIndex> graph_of_links(GraphLinks links, std::vector<uint64_t> ids, GraphRows rows);

}  // namespace nyvalo::index::dense::links_codec
