// Blob files of the proximity graph: the table graph and the per-segment graphs ("NHM1").
//
// A graph file has one of two layouts, each in two versions told apart by the header's version
// byte: versions 3 and 4 (written now) record the graph's base width, its links per node, after
// the record of versions 1 and 2, whose graphs have 16 (they load and search as they were
// built, and keep 16 when extended; a build that rewrites them gives the width of a build now).
// The first layout (versions 1 and 3) holds the whole graph, each node's vector included. The
// second (versions 2 and 4) holds its ids, links and entry and, for each node, a hash of the vector the node was built with, and the graph's nav aid (so that
// the graph read back starts its walks where the one written did), but not the vectors: a reader
// takes them from the table's rows (the row of each node's id) and checks each against its hash,
// so a file written before the rows changed is refused rather than filled with other vectors.
// Only a reader that holds the table's rows can read the second layout. A stored aid that is not
// sound for the graph read (nav_aid_sound), or none, is replaced by one derived anew, as for
// the first layout, which holds none.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "index/dense/hnsw_index.h"
#include "index/index_blob.h"

namespace nyvalo::index::dense {

// Which layout a graph file is written in.
enum class GraphFileRows : uint8_t {
  kInFile,     // first layout: the vectors in the file
  kFromTable,  // second layout: the vectors are the table's rows
};

// A graph as a file holds it. Of the second layout: `graph` without its rows until they are
// filled in, its nav aid as the file held it (unchecked until then), and the hash of each node's
// vector as built.
struct StoredGraph {
  HnswIndex graph;
  std::vector<uint64_t> row_hashes;  // one per node in the second layout; empty in the first
  bool rows_from_table = false;
};

// What the second layout's writer archives: the graph's ids and links and its rows' hashes.
// Borrows both.
struct GraphWithoutRows {
  const HnswIndex& graph;
  std::span<const uint64_t> row_hashes;
};

// A document's row as the table holds it: its values and, when they lie in a block the table
// shares with its graphs, that block (a graph filled from such rows refers to them instead of
// copying them).
struct TableRow {
  std::span<const float> values;
  std::shared_ptr<const RowBlock> block;
  // hnsw_codec::row_hash(values) when the table has it at hand (see RowHashMemo), else none.
  std::optional<uint64_t> hash;

  TableRow(std::span<const float> values = {}, std::shared_ptr<const RowBlock> block = nullptr,
           std::optional<uint64_t> hash = std::nullopt)
      : values(values), block(std::move(block)), hash(hash) {}
};

// The row hashes of a table's rows, each computed once however many graph files are filled from
// those rows during one load: slot `row` holds hnsw_codec::row_hash of the row at that index once
// asked for, with the other rows of its group of kGroup (hashed together). Owned by the loader
// that fills the graphs; valid only while the rows do not change. Safe to use from several
// threads at once.
class RowHashMemo {
 public:
  static constexpr size_t kGroup = 8;

  explicit RowHashMemo(const RowTable& rows);
  // With the hashes of the first known.size() rows already known (taken by a load as it read
  // them); the others are hashed when asked for. More hashes than rows are ignored.
  RowHashMemo(const RowTable& rows, std::vector<uint64_t> known);
  // row_hash(values), where `values` is the row at index `row` of the rows (rows past them are
  // hashed each time).
  uint64_t hash(size_t row, std::span<const float> values);

 private:
  RowTable rows_;
  std::vector<uint64_t> given_;  // the hashes of the first rows, given
  std::unique_ptr<std::atomic<uint64_t>[]> hashes_;
  std::unique_ptr<std::atomic<bool>[]> known_;
};

// The table row of a document id: empty values when the document has no vector. Called from
// several threads at once.
using RowOf = std::function<TableRow(uint64_t id)>;

}  // namespace nyvalo::index::dense

namespace nyvalo::index::dense::hnsw_codec {

// Writes an "NHM1" blob through the temporary-file-and-rename routine, in the layout asked for
// (the version that records the width).
Status write_index_file(const std::filesystem::path& path, const HnswIndex& graph,
                        GraphFileRows rows = GraphFileRows::kInFile);

// Reads an "NHM1" blob of the first layout; a graph that could make a search read outside it is
// refused, as is a file of the second layout (it holds no vectors).
Result<HnswIndex> decode_index(std::span<const uint8_t> bytes);

// Reads an "NHM1" blob file; same result as decode_index of its bytes.
Result<HnswIndex> read_index_file(const std::filesystem::path& path);

// Shared by both graph magics: decode with `magic`, then the structural graph check.
Result<HnswIndex> decode_graph(index_blob::Magic magic, std::span<const uint8_t> bytes);

// Either layout under `magic`, as the file holds it (a first-layout graph checked and ready).
Result<StoredGraph> decode_stored(index_blob::Magic magic, std::span<const uint8_t> bytes);

// Either layout under `magic`, ready to search: a second-layout graph gets its rows from
// `row_of`, as fill_rows does.
Result<HnswIndex> decode_with_rows(index_blob::Magic magic, std::span<const uint8_t> bytes, const RowOf& row_of);

// The graph of a stored graph. A second-layout graph takes each node's vector from row_of(id)
// and is refused when a node's row is missing, not `dim` long or not the vector the node was
// built with; then the structural check. A first-layout graph is answered as it is.
Result<HnswIndex> fill_rows(StoredGraph stored, const RowOf& row_of);

// The hash a second-layout file keeps of a node's vector (its bits).
uint64_t row_hash(std::span<const float> row);
// row_hash of every node's vector, in node order.
std::vector<uint64_t> row_hashes(const HnswIndex& graph);
// row_hash of rows first..first+count-1 of `rows`, into out[0..count).
void row_hashes_of(const RowTable& rows, size_t first, size_t count, uint64_t* out);
// row_hash of `count` rows of `dim` values back to back from `values`, into out[0..count).
void row_hashes_of(const float* values, size_t count, size_t dim, uint64_t* out);

// True when a graph file of header version `version` takes its rows from the table (the second
// layout).
bool rows_from_table(uint8_t version);

// The write both graph codecs share: `magic`, in the layout asked for (the version that records
// the width).
Status write_graph_file(const std::filesystem::path& path, index_blob::Magic magic, const HnswIndex& graph,
                        GraphFileRows rows);

}  // namespace nyvalo::index::dense::hnsw_codec

namespace nyvalo::index::index_blob {

// The first layout as version 1 holds it (no width recorded: 16 links per node); written only
// from a graph of that width. Graph files are written and read through hnsw_codec, which reads
// every version.
template <>
struct Archive<dense::HnswIndex> {
  static const RecordLayout& layout();
  static size_t size_hint(const dense::HnswIndex& graph);
  static void write(ArchiveWriter& writer, const dense::HnswIndex& graph);
  static Result<dense::HnswIndex> read(const ArchiveView& view);
};

// The second layout as version 2 holds it: written from a graph of 16 links per node and its
// rows' hashes, read as a stored graph.
template <>
struct Archive<dense::GraphWithoutRows> {
  static const RecordLayout& layout();
  static size_t size_hint(const dense::GraphWithoutRows& image);
  static void write(ArchiveWriter& writer, const dense::GraphWithoutRows& image);
};

template <>
struct Archive<dense::StoredGraph> {
  static const RecordLayout& layout() { return Archive<dense::GraphWithoutRows>::layout(); }
  static Result<dense::StoredGraph> read(const ArchiveView& view);
};

}  // namespace nyvalo::index::index_blob
