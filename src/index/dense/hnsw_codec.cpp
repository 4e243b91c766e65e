#include "index/dense/hnsw_codec.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_io.h"
#include "base/huge_pages.h"
#include "base/siphash.h"
#include "simd/siphash_lanes.h"

namespace nyvalo::index::index_blob {

// The layouts that record the base width (versions 3 and 4): the record of the first or second
// layout followed by the width. Defined below with the archives of the earlier layouts.
void write_in_file(ArchiveWriter& writer, const dense::HnswIndex& graph);
void write_without_rows(ArchiveWriter& writer, const dense::GraphWithoutRows& image);
// The graph or stored graph of a payload of `version` (any of the four).
Result<dense::HnswIndex> read_in_file(const PayloadSource& payload, uint8_t version);
Result<dense::StoredGraph> read_without_rows(const PayloadSource& payload, uint8_t version);

}  // namespace nyvalo::index::index_blob

namespace nyvalo::index::dense::hnsw_codec {

namespace {

// Fixed keys of the row hash: a file's hashes must read the same in every process.
constexpr uint64_t kRowHashKey0 = 0x6e7976616c6f2d72ULL;
constexpr uint64_t kRowHashKey1 = 0x6f77732d67726170ULL;

// Nodes per task of the parallel hash and fill.
constexpr size_t kNodesPerTask = 256;

std::string_view row_bytes(std::span<const float> row) {
  return {reinterpret_cast<const char*>(row.data()), row.size_bytes()};
}

// Large pages for an array a graph walk reads at random, asked for once the array is written:
// the system regroups it in the background. Asked for before the first write, each fault would
// take a whole large page, which on a virtual machine can cost the open seconds when the host
// has to back freshly freed memory again.
void advise_after_fill(const void* data, size_t bytes) { base::advise_huge_pages(data, bytes, false); }

// The structural check and the nav aid of a graph whose arrays are all in place: the aid the
// file held when it is sound for this graph, else one derived anew.
Result<HnswIndex> checked(HnswIndex graph) {
  // An empty graph is what a build of nothing is written as: it reads back as itself and a
  // search of it answers nothing.
  if (graph.ids.empty()) return graph;
  NYVALO_TRY(check_graph(graph));
  if (!nav_aid_sound(graph.nav, graph.size())) graph.nav = build_nav_aid(graph);
  return graph;
}

}  // namespace

bool rows_from_table(uint8_t version) {
  return version == index_blob::kVersionTableRows || version == index_blob::kVersionTableRowsWidth;
}

uint64_t row_hash(std::span<const float> row) { return base::siphash13(kRowHashKey0, kRowHashKey1, row_bytes(row)); }

}  // namespace nyvalo::index::dense::hnsw_codec

namespace nyvalo::index::dense {

RowHashMemo::RowHashMemo(const RowTable& rows) : RowHashMemo(rows, {}) {}

RowHashMemo::RowHashMemo(const RowTable& rows, std::vector<uint64_t> known) : rows_(rows) {
  if (known.size() <= rows.size()) given_ = std::move(known);
  if (given_.size() == rows.size()) return;
  hashes_ = std::make_unique<std::atomic<uint64_t>[]>(rows.size());
  known_ = std::make_unique<std::atomic<bool>[]>(rows.size());
}

uint64_t RowHashMemo::hash(size_t row, std::span<const float> values) {
  if (row >= rows_.size()) return hnsw_codec::row_hash(values);
  if (row < given_.size()) return given_[row];
  if (known_[row].load(std::memory_order_acquire)) return hashes_[row].load(std::memory_order_relaxed);
  // The rows of its group are hashed together, in the lanes of one pass. Two threads asking for
  // the same group at once both store the same hashes.
  const size_t first = row - row % kGroup;
  const size_t count = std::min(kGroup, rows_.size() - first);
  std::array<uint64_t, kGroup> hashes;
  hnsw_codec::row_hashes_of(rows_, first, count, hashes.data());
  for (size_t i = 0; i < count; ++i) {
    hashes_[first + i].store(hashes[i], std::memory_order_relaxed);
    known_[first + i].store(true, std::memory_order_release);
  }
  return hashes[row - first];
}

}  // namespace nyvalo::index::dense

namespace nyvalo::index::dense::hnsw_codec {

namespace {

// row_hash of `count` rows of `dim` values, row i's at row_at(i), into `out`: several at a time.
template <class RowAt>
void hash_rows(size_t count, size_t dim, const RowAt& row_at, uint64_t* out) {
  std::array<const char*, kNodesPerTask> messages;
  for (size_t done = 0; done < count; done += messages.size()) {
    const size_t here = std::min(messages.size(), count - done);
    for (size_t i = 0; i < here; ++i) messages[i] = reinterpret_cast<const char*>(row_at(done + i));
    simd::siphash13_same_length(kRowHashKey0, kRowHashKey1, messages.data(), here, dim * sizeof(float), out + done);
  }
}

}  // namespace

void row_hashes_of(const RowTable& rows, size_t first, size_t count, uint64_t* out) {
  hash_rows(count, rows.dim, [&](size_t i) { return rows.row(first + i); }, out);
}

void row_hashes_of(const float* values, size_t count, size_t dim, uint64_t* out) {
  hash_rows(count, dim, [&](size_t i) { return values + i * dim; }, out);
}

std::vector<uint64_t> row_hashes(const HnswIndex& graph) {
  std::vector<uint64_t> hashes(graph.size());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, hashes.size(), kNodesPerTask), [&](const tbb::blocked_range<size_t>& r) {
    hash_rows(r.size(), graph.dim, [&](size_t i) { return graph.vector(r.begin() + i).data(); }, hashes.data() + r.begin());
  });
  return hashes;
}

Status write_graph_file(const std::filesystem::path& path, index_blob::Magic magic, const HnswIndex& graph,
                        GraphFileRows rows) {
  if (!graph.arrays_fit()) return Err("graph arrays do not match its node count");
  std::vector<uint64_t> hashes;
  if (rows == GraphFileRows::kFromTable) hashes = row_hashes(graph);
  const uint8_t version =
      rows == GraphFileRows::kInFile ? index_blob::kVersionWidth : index_blob::kVersionTableRowsWidth;
  return base::write_streamed_via_temp(path, index_blob::kTempExtension, [&](int fd) {
    index_blob::ArchiveWriter writer(magic, index_blob::FileSink{fd}, version);
    if (rows == GraphFileRows::kInFile) {
      index_blob::write_in_file(writer, graph);
    } else {
      index_blob::write_without_rows(writer, GraphWithoutRows{graph, hashes});
    }
    return std::move(writer).finish_to_sink();
  });
}

Status write_index_file(const std::filesystem::path& path, const HnswIndex& graph, GraphFileRows rows) {
  return write_graph_file(path, index_blob::kMagicHnsw, graph, rows);
}

Result<StoredGraph> decode_stored(index_blob::Magic magic, std::span<const uint8_t> bytes) {
  const std::optional<uint8_t> version = index_blob::header_version(magic, bytes);
  if (version && rows_from_table(*version)) {
    NYVALO_ASSIGN_OR_RETURN(const std::span<const uint8_t> payload, index_blob::open_payload(magic, bytes, *version));
    NYVALO_ASSIGN_OR_RETURN(StoredGraph stored,
                            index_blob::read_without_rows(index_blob::PayloadSource::of_memory(payload), *version));
    stored.rows_from_table = true;
    return stored;
  }
  const uint8_t in_file = version == index_blob::kVersionWidth ? index_blob::kVersionWidth : index_blob::kVersion;
  NYVALO_ASSIGN_OR_RETURN(const std::span<const uint8_t> payload, index_blob::open_payload(magic, bytes, in_file));
  NYVALO_ASSIGN_OR_RETURN(HnswIndex graph,
                          index_blob::read_in_file(index_blob::PayloadSource::of_memory(payload), in_file));
  NYVALO_ASSIGN_OR_RETURN(graph, checked(std::move(graph)));
  return StoredGraph{std::move(graph), {}, false};
}

Result<HnswIndex> decode_graph(index_blob::Magic magic, std::span<const uint8_t> bytes) {
  const std::optional<uint8_t> version = index_blob::header_version(magic, bytes);
  if (version && rows_from_table(*version)) return Err("graph file holds no vectors: its rows are the table's");
  NYVALO_ASSIGN_OR_RETURN(StoredGraph stored, decode_stored(magic, bytes));
  return std::move(stored.graph);
}

Result<HnswIndex> fill_rows(StoredGraph stored, const RowOf& row_of) {
  if (!stored.rows_from_table) return std::move(stored.graph);
  HnswIndex& graph = stored.graph;
  const size_t n = graph.size();
  const size_t dim = graph.dim;
  const auto no_row = [&](size_t node) {
    return Err("graph node " + std::to_string(graph.ids[node]) + " has no row of " + std::to_string(dim) +
               " values in the table");
  };
  // The stored length is taken only once a row has it: it sizes the storage below.
  if (n != 0 && row_of(graph.ids[0]).values.size() != dim) return no_row(0);
  // Each node's row as the table holds it, and the block it lies in (null: none to share).
  std::vector<const float*> rows(n);
  std::vector<const RowBlock*> blocks(n);
  // The first node (lowest index) whose row is refused.
  std::atomic<size_t> refused{n};
  const auto fits = [&](size_t node, const TableRow& row) {
    return row.values.size() == dim && (row.hash ? *row.hash : row_hash(row.values)) == stored.row_hashes[node];
  };
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n, kNodesPerTask), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t node = r.begin(); node < r.end() && node < refused.load(std::memory_order_relaxed); ++node) {
      const TableRow row = row_of(graph.ids[node]);
      if (!fits(node, row)) {
        size_t seen = refused.load();
        while (node < seen && !refused.compare_exchange_weak(seen, node)) {
        }
        return;
      }
      rows[node] = row.values.data();
      blocks[node] = row.block.get();
    }
  });
  if (const size_t node = refused.load(); node < n) {
    if (row_of(graph.ids[node]).values.size() != dim) return no_row(node);
    return Err("graph node " + std::to_string(graph.ids[node]) + " was built with another vector than its row in the table");
  }
  // The one place a stored graph takes its rows: those of the table's shared blocks, when every
  // row lies in one, else a copy of its own.
  if (std::find(blocks.begin(), blocks.end(), nullptr) == blocks.end()) {
    std::vector<std::shared_ptr<const RowBlock>> held;
    for (size_t node = 0; node < n; ++node) {
      if (node == 0 || blocks[node] != blocks[node - 1]) held.push_back(row_of(graph.ids[node]).block);
    }
    std::sort(held.begin(), held.end());
    held.erase(std::unique(held.begin(), held.end()), held.end());
    graph.rows = std::move(rows);
    graph.row_blocks = std::move(held);
  } else {
    std::vector<float> values(n * dim);
    for (size_t node = 0; node < n && dim != 0; ++node) {
      std::memcpy(values.data() + node * dim, rows[node], dim * sizeof(float));
    }
    advise_after_fill(values.data(), values.size() * sizeof(float));
    graph.set_rows(std::move(values));
  }
  return checked(std::move(graph));
}

Result<HnswIndex> decode_with_rows(index_blob::Magic magic, std::span<const uint8_t> bytes, const RowOf& row_of) {
  NYVALO_ASSIGN_OR_RETURN(StoredGraph stored, decode_stored(magic, bytes));
  return fill_rows(std::move(stored), row_of);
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
// Record of the first layout; the width, where recorded, follows it.
constexpr uint32_t kGraphRecordSize = 32;

constexpr std::array<ListField, 8> kGraphWithoutRowsLists = {{
    {4, ElementKind::kU64},         // ids
    {12, ElementKind::kU64},        // row hashes
    {20, ElementKind::kListOfU32},  // neighbors
    {32, ElementKind::kU32},        // nav aid: members per level
    {40, ElementKind::kU32},        // nav aid: every level's members, level after level
    {48, ElementKind::kByte},       // nav aid: each member's link count
    {56, ElementKind::kU32},        // nav aid: each member's links, back to back
    {64, ElementKind::kU32},        // nav aid: hubs (an aid of an earlier build's; see NavAid::hubs)
}};
// Record of the second layout: the shared record, the nav aid's lists and its graph size; the
// width, where recorded, follows it.
constexpr uint32_t kNavGraphSizeField = 72;
constexpr uint32_t kGraphWithoutRowsRecordSize = 76;

// The record layouts of the four versions.
const RecordLayout kInFileLayout{kGraphRecordSize, 4, kGraphLists, -1};
const RecordLayout kInFileWidthLayout{kGraphRecordSize + 4, 4, kGraphLists, -1};
const RecordLayout kWithoutRowsLayout{kGraphWithoutRowsRecordSize, 4, kGraphWithoutRowsLists, -1};
const RecordLayout kWithoutRowsWidthLayout{kGraphWithoutRowsRecordSize + 4, 4, kGraphWithoutRowsLists, -1};

// A nav aid as the second layout holds it: levels back to back, each member's links without the
// unused slots. Empty for a graph written without an aid.
struct NavLists {
  std::vector<uint32_t> level_sizes;
  std::vector<uint32_t> nodes;
  std::vector<uint8_t> link_counts;
  std::vector<uint32_t> links;
  std::vector<uint32_t> hubs;  // listed by the aid of an earlier build only (NavAid::hubs)
  uint64_t graph_size = 0;
};

NavLists nav_lists(const dense::NavAid& aid) {
  NavLists out;
  out.graph_size = aid.graph_size;
  out.hubs = aid.hubs;
  for (const dense::NavLevel& level : aid.levels) {
    out.level_sizes.push_back(static_cast<uint32_t>(level.size()));
    out.nodes.insert(out.nodes.end(), level.nodes.begin(), level.nodes.end());
    out.link_counts.insert(out.link_counts.end(), level.link_counts.begin(), level.link_counts.end());
    for (size_t m = 0; m < level.size(); ++m) {
      const std::span<const uint32_t> links = level.links(m);
      out.links.insert(out.links.end(), links.begin(), links.end());
    }
  }
  return out;
}

// The aid the lists describe for a graph of `nodes` nodes; empty when they do not add up (level
// sizes against members, link counts against links, a count above kNavMaxLinks) or claim more
// than an aid of such a graph can hold: another graph size, or a level with more members than
// the graph has nodes that can be in it (dense::nav_level_bounds). Nothing is sized before
// those checks pass, so a damaged file's counts cost no memory. Nothing else is checked here:
// the reader keeps the aid only when it is sound for the graph (dense::nav_aid_sound).
dense::NavAid nav_aid_of(const NavLists& lists, size_t nodes) {
  if (lists.graph_size != nodes || lists.level_sizes.empty()) return {};
  const std::vector<size_t> bounds = dense::nav_level_bounds(nodes);
  if (lists.level_sizes.size() > bounds.size()) return {};
  uint64_t members = 0;
  for (size_t l = 0; l < lists.level_sizes.size(); ++l) {
    // Each level is a non-empty subset of the one below.
    const uint32_t size = lists.level_sizes[l];
    if (size == 0 || size > bounds[l] || (l > 0 && size > lists.level_sizes[l - 1])) return {};
    members += size;
  }
  uint64_t links = 0;
  for (uint8_t count : lists.link_counts) links += count;
  if (members != lists.nodes.size() || members != lists.link_counts.size() || links != lists.links.size()) return {};
  dense::NavAid aid;
  aid.levels.resize(lists.level_sizes.size());
  size_t member = 0;
  size_t link = 0;
  for (size_t l = 0; l < aid.levels.size(); ++l) {
    dense::NavLevel& level = aid.levels[l];
    const size_t size = lists.level_sizes[l];
    const auto first = static_cast<std::ptrdiff_t>(member);
    level.nodes.assign(lists.nodes.begin() + first, lists.nodes.begin() + first + static_cast<std::ptrdiff_t>(size));
    level.link_counts.assign(lists.link_counts.begin() + first,
                             lists.link_counts.begin() + first + static_cast<std::ptrdiff_t>(size));
    level.link_slots.assign(size * dense::kNavMaxLinks, 0);
    for (size_t m = 0; m < size; ++m) {
      const size_t count = level.link_counts[m];
      if (count > dense::kNavMaxLinks) return {};
      std::copy_n(lists.links.begin() + static_cast<std::ptrdiff_t>(link), count,
                  level.link_slots.begin() + static_cast<std::ptrdiff_t>(m * dense::kNavMaxLinks));
      link += count;
    }
    member += size;
  }
  aid.hubs = lists.hubs;
  aid.graph_size = lists.graph_size;
  return aid;
}

// The base width a record of `layout` holds: 16 for the earlier layouts, which do not record it.
Result<size_t> recorded_width(const ArchiveView& v, uint32_t record_size, bool recorded) {
  if (!recorded) return dense::kEarlierLayoutNeighbors;
  const uint32_t width = v.u32(record_size);
  if (width == 0 || width > dense::kMaxNeighbors) {
    return Err("graph file records " + std::to_string(width) + " links per node");
  }
  return size_t{width};
}

// Each node's link list (list field `field`), in node order, into the graph's link arrays of
// g.width slots per node.
Status read_links(const ArchiveView& v, size_t field, dense::HnswIndex& g) {
  const size_t n = g.ids.size();
  const size_t width = g.width;
  g.link_slots.assign(n * width, 0);
  g.link_counts.assign(n, 0);
  for (size_t node = 0; node < n; ++node) {
    const ListSpan links = v.inner(field, node);
    if (links.count > width) {
      return Err("graph node " + std::to_string(node) + " has more than " + std::to_string(width) + " neighbours");
    }
    if (links.count != 0 && !v.source.read(links.start, g.link_slots.data() + node * width, links.count * 4)) {
      v.note_read_error();
    }
    g.link_counts[node] = static_cast<uint8_t>(links.count);
  }
  dense::hnsw_codec::advise_after_fill(g.link_slots.data(), g.link_slots.size() * sizeof(uint32_t));
  return {};
}

// The record both layouts share: dim, ids, the list between (vectors, or row hashes), the links
// and the entry.
void put_graph_record(ArchiveWriter& w, const dense::HnswIndex& g, ListSpan ids, ListSpan between,
                      ListSpan neighbors) {
  w.align(4);
  w.put_u32(g.dim);
  w.put_list(ids);
  w.put_list(between);
  w.put_list(neighbors);
  w.put_u32(g.entry);
}

// Reads dim, ids and entry of either layout's record; refuses lists of another length than the
// ids (`between` names the list between them and the links).
Status read_graph_record(const ArchiveView& v, dense::HnswIndex& g, std::string_view between) {
  g.dim = v.u32(0);
  v.copy(v.lists[0], g.ids);
  const size_t n = g.ids.size();
  if (v.lists[1].count != n || v.lists[2].count != n) {
    return Err("graph lists differ in length: " + std::to_string(n) + " ids, " + std::to_string(v.lists[1].count) +
               " " + std::string(between) + ", " + std::to_string(v.lists[2].count) + " neighbour lists");
  }
  g.entry = v.u32(28);
  return {};
}

// Each node's link list, for the writer.
std::vector<std::span<const uint32_t>> link_lists(const dense::HnswIndex& g) {
  std::vector<std::span<const uint32_t>> links(g.size());
  for (size_t node = 0; node < g.size(); ++node) links[node] = g.links(node);
  return links;
}

// The first layout's lists and record (without the width).
void put_in_file(ArchiveWriter& w, const dense::HnswIndex& g) {
  std::vector<std::span<const float>> rows(g.size());
  for (size_t node = 0; node < g.size(); ++node) rows[node] = g.vector(node);
  const ListSpan ids = w.append_array<uint64_t>(g.ids);
  const ListSpan vectors = w.append_nested(rows, [](float value) { return std::bit_cast<uint32_t>(value); });
  const ListSpan neighbors = w.append_nested(link_lists(g), [](uint32_t node) { return node; });
  put_graph_record(w, g, ids, vectors, neighbors);
}

// The first layout's graph, of `width` links per node.
Result<dense::HnswIndex> get_in_file(const ArchiveView& v, size_t width) {
  dense::HnswIndex g;
  g.width = width;
  NYVALO_TRY(read_graph_record(v, g, "vectors"));
  const size_t n = g.ids.size();
  for (size_t node = 0; node < n; ++node) {
    if (v.inner(1, node).count != g.dim) {
      return Err("graph vector " + std::to_string(node) + " is not " + std::to_string(g.dim) +
                 " long");
    }
  }
  // The validator has placed every row in order without overlap, so the rows fit in the image.
  // Rows and links are walked at random: large pages are asked for once they are written.
  std::vector<float> values(size_t{n} * g.dim);
  for (size_t node = 0; node < n; ++node) {
    const ListSpan row = v.inner(1, node);
    if (row.count != 0 && !v.source.read(row.start, values.data() + node * g.dim, row.count * 4)) {
      v.note_read_error();
    }
  }
  dense::hnsw_codec::advise_after_fill(values.data(), values.size() * sizeof(float));
  NYVALO_TRY(read_links(v, 2, g));
  g.set_rows(std::move(values));
  return g;
}

// The second layout's lists and record (without the width).
void put_without_rows(ArchiveWriter& w, const dense::GraphWithoutRows& image) {
  const dense::HnswIndex& g = image.graph;
  const ListSpan ids = w.append_array<uint64_t>(g.ids);
  const ListSpan hashes = w.append_array<uint64_t>(image.row_hashes);
  const ListSpan neighbors = w.append_nested(link_lists(g), [](uint32_t node) { return node; });
  // The aid goes with the graph so that a reader starts its walks from the same seeds; one that
  // does not fit the graph is left out and the reader derives its own.
  const NavLists nav = dense::nav_aid_sound(g.nav, g.size()) ? nav_lists(g.nav) : NavLists{};
  const ListSpan level_sizes = w.append_array<uint32_t>(nav.level_sizes);
  const ListSpan nav_nodes = w.append_array<uint32_t>(nav.nodes);
  const ListSpan link_counts = w.append_array<uint8_t>(nav.link_counts);
  const ListSpan nav_links = w.append_array<uint32_t>(nav.links);
  const ListSpan hubs = w.append_array<uint32_t>(nav.hubs);
  put_graph_record(w, g, ids, hashes, neighbors);
  for (const ListSpan span : {level_sizes, nav_nodes, link_counts, nav_links, hubs}) w.put_list(span);
  w.put_u32(nav.graph_size);
}

// The second layout's stored graph, of `width` links per node.
Result<dense::StoredGraph> get_without_rows(const ArchiveView& v, size_t width) {
  dense::StoredGraph stored;
  dense::HnswIndex& g = stored.graph;
  g.width = width;
  NYVALO_TRY(read_graph_record(v, g, "row hashes"));
  v.copy(v.lists[1], stored.row_hashes);
  NYVALO_TRY(read_links(v, 2, g));
  NavLists nav;
  v.copy(v.lists[3], nav.level_sizes);
  v.copy(v.lists[4], nav.nodes);
  v.copy(v.lists[5], nav.link_counts);
  v.copy(v.lists[6], nav.links);
  v.copy(v.lists[7], nav.hubs);
  nav.graph_size = v.u32(kNavGraphSizeField);
  g.nav = nav_aid_of(nav, g.size());
  return stored;
}

// The earlier layouts hold graphs of 16 links per node only.
bool fits_earlier_layout(ArchiveWriter& w, const dense::HnswIndex& g) {
  if (g.width == dense::kEarlierLayoutNeighbors) return true;
  w.fail("a graph of " + std::to_string(g.width) + " links per node has no earlier layout");
  return false;
}

// Reads a validated payload with `read` and turns a failed read of the file into the error.
template <class Record, class Read>
Result<Record> read_view(const PayloadSource& payload, const RecordLayout& layout, Read&& read) {
  NYVALO_ASSIGN_OR_RETURN(const ArchiveView view, validate(payload, layout));
  auto record = read(view);
  if (record && !view.read_error.empty()) return Err(std::move(view.read_error));
  return record;
}

}  // namespace

void write_in_file(ArchiveWriter& w, const dense::HnswIndex& g) {
  put_in_file(w, g);
  w.put_u32(g.width);
}

void write_without_rows(ArchiveWriter& w, const dense::GraphWithoutRows& image) {
  if (!image.graph.arrays_fit() || image.row_hashes.size() != image.graph.size()) {
    w.fail("graph arrays do not match its node count");
    return;
  }
  put_without_rows(w, image);
  w.put_u32(image.graph.width);
}

Result<dense::HnswIndex> read_in_file(const PayloadSource& payload, uint8_t version) {
  const bool recorded = version == kVersionWidth;
  return read_view<dense::HnswIndex>(payload, recorded ? kInFileWidthLayout : kInFileLayout,
                                     [&](const ArchiveView& v) -> Result<dense::HnswIndex> {
                                       NYVALO_ASSIGN_OR_RETURN(const size_t width,
                                                               recorded_width(v, kGraphRecordSize, recorded));
                                       return get_in_file(v, width);
                                     });
}

Result<dense::StoredGraph> read_without_rows(const PayloadSource& payload, uint8_t version) {
  const bool recorded = version == kVersionTableRowsWidth;
  return read_view<dense::StoredGraph>(
      payload, recorded ? kWithoutRowsWidthLayout : kWithoutRowsLayout,
      [&](const ArchiveView& v) -> Result<dense::StoredGraph> {
        NYVALO_ASSIGN_OR_RETURN(const size_t width, recorded_width(v, kGraphWithoutRowsRecordSize, recorded));
        return get_without_rows(v, width);
      });
}

const RecordLayout& Archive<dense::HnswIndex>::layout() { return kInFileLayout; }

size_t Archive<dense::HnswIndex>::size_hint(const dense::HnswIndex& g) {
  size_t bytes = 8 * g.ids.size() + 32 * g.ids.size() + 44 + 4 * g.rows.size() * g.dim;
  for (uint8_t count : g.link_counts) bytes += 4 * count;
  return bytes;
}

void Archive<dense::HnswIndex>::write(ArchiveWriter& w, const dense::HnswIndex& g) {
  if (!g.arrays_fit()) {
    w.fail("graph arrays do not match its node count");
    return;
  }
  if (fits_earlier_layout(w, g)) put_in_file(w, g);
}

Result<dense::HnswIndex> Archive<dense::HnswIndex>::read(const ArchiveView& v) {
  return get_in_file(v, dense::kEarlierLayoutNeighbors);
}

const RecordLayout& Archive<dense::GraphWithoutRows>::layout() { return kWithoutRowsLayout; }

size_t Archive<dense::GraphWithoutRows>::size_hint(const dense::GraphWithoutRows& image) {
  size_t bytes = 24 * image.graph.size() + 100;
  for (uint8_t count : image.graph.link_counts) bytes += 4 * count;
  for (const dense::NavLevel& level : image.graph.nav.levels) {
    bytes += 5 * level.size();
    for (uint8_t count : level.link_counts) bytes += 4 * count;
  }
  return bytes + 4 * image.graph.nav.hubs.size();
}

void Archive<dense::GraphWithoutRows>::write(ArchiveWriter& w, const dense::GraphWithoutRows& image) {
  if (!image.graph.arrays_fit() || image.row_hashes.size() != image.graph.size()) {
    w.fail("graph arrays do not match its node count");
    return;
  }
  if (fits_earlier_layout(w, image.graph)) put_without_rows(w, image);
}

Result<dense::StoredGraph> Archive<dense::StoredGraph>::read(const ArchiveView& v) {
  return get_without_rows(v, dense::kEarlierLayoutNeighbors);
}

}  // namespace nyvalo::index::index_blob
