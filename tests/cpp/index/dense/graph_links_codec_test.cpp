#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>

#include "base/scratch_dir.h"
#include "index/dense/graph_links_codec.h"
#include "index/dense/hnsw_codec.h"
#include "index/dense/hnsw_index.h"

namespace dense = nyvalo::index::dense;
namespace links_codec = nyvalo::index::dense::links_codec;

namespace {

constexpr size_t kDim = 8;
constexpr uint64_t kKey = 0x5eed;

std::vector<uint8_t> read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<float> random_values(size_t rows, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  std::vector<float> values(rows * kDim);
  for (float& x : values) x = normal(rng);
  return values;
}

std::vector<uint64_t> ids_of(size_t rows) {
  std::vector<uint64_t> ids(rows);
  for (size_t i = 0; i < rows; ++i) ids[i] = 1000 + 3 * i;
  return ids;
}

// Rows that lie in `values` (held elsewhere, as a segment's mapped vector file is).
dense::GraphRows rows_in(const std::vector<float>& values) {
  dense::GraphRows rows;
  for (size_t r = 0; r < values.size() / kDim; ++r) rows.rows.push_back(values.data() + r * kDim);
  rows.blocks.push_back(dense::RowBlock::borrow(values.data(), values.size(), nullptr));
  return rows;
}

// A graph built over `n` random rows and its links written to "graph.bin" in `dir`, with its
// links and its rows as read back.
struct WrittenGraph {
  std::vector<float> values;
  dense::HnswIndex built;
  std::filesystem::path path;
};

WrittenGraph written_graph(const nyvalo::testing::ScratchDir& dir, size_t n, uint32_t seed) {
  WrittenGraph graph{random_values(n, seed), {}, dir.path() / "graph.bin"};
  graph.built = dense::HnswIndex::build(ids_of(n), graph.values, kDim).value();
  EXPECT_TRUE(links_codec::write_links_file(graph.path, graph.built, kKey));
  return graph;
}

// The ids and score bits of a walk's answer.
std::vector<std::pair<uint64_t, uint32_t>> answer(const dense::HnswIndex& graph, std::span<const float> query,
                                                  size_t k, size_t breadth) {
  const nyvalo::core::CandidateSet found = graph.search(query, k, breadth);
  std::vector<std::pair<uint64_t, uint32_t>> out;
  for (size_t i = 0; i < found.size(); ++i) out.emplace_back(found.ids[i], std::bit_cast<uint32_t>(found.scores[i]));
  return out;
}

}  // namespace

// A graph read back from its links over the rows it was built from is the graph the file of the
// first layout (which holds the vectors) reads back as: equal, and every walk answers the same
// ids with the same score bits.
TEST(GraphLinksFile, ReadsBackOverItsRowsAsTheGraphWithItsVectorsDoes) {
  nyvalo::testing::ScratchDir dir("graph_links");
  const size_t n = 1500;
  const auto [values, built, links_path] = written_graph(dir, n, 7);
  const auto full_path = dir.path() / "full.bin";
  ASSERT_TRUE(dense::hnsw_codec::write_index_file(full_path, built));
  // The links alone: a count byte and at most `width` links per node, and a small record.
  EXPECT_LT(std::filesystem::file_size(links_path), n * (1 + 4 * built.width) + 128);

  auto links = links_codec::decode_links(read_all(links_path));
  ASSERT_TRUE(links) << links.error().message;
  EXPECT_EQ(links->key, kKey);
  EXPECT_EQ(links->size(), n);
  auto read = links_codec::graph_of_links(std::move(*links), ids_of(n), rows_in(values));
  ASSERT_TRUE(read) << read.error().message;
  const dense::HnswIndex full = dense::hnsw_codec::decode_index(read_all(full_path)).value();
  EXPECT_TRUE(*read == built);
  EXPECT_EQ(read->vector(n - 1).data(), values.data() + (n - 1) * kDim);  // scored where the rows lie
  const std::vector<float> queries = random_values(64, 8);
  for (size_t q = 0; q < 64; ++q) {
    const std::span<const float> query(queries.data() + q * kDim, kDim);
    for (const auto& [k, breadth] : {std::pair<size_t, size_t>{10, 10}, {20, 64}}) {
      EXPECT_EQ(answer(*read, query, k, breadth), answer(full, query, k, breadth)) << "query " << q;
    }
  }
}

// Whatever makes a file not the graph's written links is refused before a walk could read it.
TEST(GraphLinksFile, DamagedOrForeignFilesAreRefused) {
  nyvalo::testing::ScratchDir dir("graph_links");
  const size_t n = 300;
  const auto [values, built, path] = written_graph(dir, n, 3);
  const std::vector<uint8_t> good = read_all(path);
  // A graph whose link points past its nodes (as a file can say while its checksum holds).
  dense::HnswIndex out_of_range = dense::HnswIndex::from_lists(1, {1, 2}, {{1.0f}, {2.0f}}, {{1}, {2}}, 0).value();
  ASSERT_TRUE(links_codec::write_links_file(dir.path() / "far.bin", out_of_range, kKey));
  ASSERT_TRUE(dense::hnsw_codec::write_index_file(dir.path() / "full.bin", built));

  const std::vector<std::pair<std::string, std::function<std::vector<uint8_t>()>>> cases = {
      {"a link changed", [&] { auto b = good; b[8 + n + 40] ^= 1; return b; }},
      {"a count changed", [&] { auto b = good; b[8 + 5] ^= 1; return b; }},
      {"the key changed", [&] { auto b = good; b[b.size() - 48 + 16] ^= 1; return b; }},
      {"truncated", [&] { return std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2); }},
      {"cut to its header", [&] { return std::vector<uint8_t>(good.begin(), good.begin() + 8); }},
      {"a link past the nodes", [&] { return read_all(dir.path() / "far.bin"); }},
      {"the graph with its vectors", [&] { return read_all(dir.path() / "full.bin"); }},
  };
  for (const auto& [name, bytes] : cases) EXPECT_FALSE(links_codec::decode_links(bytes())) << name;

  // Rows of another count than the nodes are refused too.
  auto links = links_codec::decode_links(good);
  ASSERT_TRUE(links);
  const std::vector<float> fewer(values.begin(), values.end() - kDim);
  EXPECT_FALSE(links_codec::graph_of_links(*links, ids_of(n - 1), rows_in(fewer)));
  EXPECT_TRUE(links_codec::graph_of_links(std::move(*links), ids_of(n), rows_in(values)));
}
