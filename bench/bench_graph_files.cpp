// Writing and loading a graph file in its two layouts: with its vectors inside (first layout),
// and without them, the rows taken from the table and checked against their hashes (second).
//   NYVALO_BENCH_GRAPH_NODES  nodes of dimension 384 (default 20000)
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <unordered_map>

#include "base/file_io.h"
#include "index/dense/diskann_codec.h"
#include "index/dense/hnsw_codec.h"

namespace dense = nyvalo::index::dense;
namespace blob = nyvalo::index::index_blob;

namespace {

constexpr size_t kDim = 384;

// A built graph, the table's rows by id and a scratch folder; made once per run.
struct GraphFixture {
  dense::HnswIndex graph;
  std::vector<float> rows;
  std::unordered_map<uint64_t, std::span<const float>> by_id;
  std::filesystem::path dir;

  GraphFixture() {
    const char* env = std::getenv("NYVALO_BENCH_GRAPH_NODES");
    const size_t n = env ? std::strtoull(env, nullptr, 10) : 20000;
    std::mt19937 rng(3);
    std::normal_distribution<float> normal;
    rows.resize(n * kDim);
    std::vector<uint64_t> ids(n);
    for (size_t i = 0; i < n; ++i) {
      ids[i] = 2 * i + 1;
      float norm = 0;
      for (size_t d = 0; d < kDim; ++d) norm += (rows[i * kDim + d] = normal(rng)) * rows[i * kDim + d];
      for (size_t d = 0; d < kDim; ++d) rows[i * kDim + d] /= std::sqrt(norm);
    }
    graph = dense::HnswIndex::build(ids, rows, kDim).value();
    for (size_t i = 0; i < n; ++i) by_id.emplace(ids[i], std::span<const float>(rows).subspan(i * kDim, kDim));
    dir = std::filesystem::temp_directory_path() / ("nyvalo_bench_graph_" + std::to_string(::getpid()));
  }
  ~GraphFixture() { std::filesystem::remove_all(dir); }

  dense::RowOf row_of() const {
    return [this](uint64_t id) {
      const auto it = by_id.find(id);
      return it == by_id.end() ? std::span<const float>() : it->second;
    };
  }
};

const GraphFixture& fixture() {
  static const GraphFixture f;
  return f;
}

dense::GraphFileRows layout(const benchmark::State& state) {
  return state.range(0) == 0 ? dense::GraphFileRows::kInFile : dense::GraphFileRows::kFromTable;
}

// One diskann.bin written through the temporary file and the rename.
void BM_WriteGraphFile(benchmark::State& state) {
  const GraphFixture& f = fixture();
  const auto path = f.dir / "diskann.bin";
  for (auto _ : state) {
    if (!dense::diskann_codec::write_index_file(path, f.graph, layout(state))) state.SkipWithError("write failed");
  }
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
}
BENCHMARK(BM_WriteGraphFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The file read whole and decoded into a graph ready to search (rows filled and checked).
void BM_LoadGraphFile(benchmark::State& state) {
  const GraphFixture& f = fixture();
  const auto path = f.dir / ("load_" + std::to_string(state.range(0)) + ".bin");
  if (!dense::diskann_codec::write_index_file(path, f.graph, layout(state))) state.SkipWithError("write failed");
  const dense::RowOf rows = f.row_of();
  for (auto _ : state) {
    const auto bytes = nyvalo::base::read_file(path);
    auto graph = dense::hnsw_codec::decode_with_rows(blob::kMagicDiskann, bytes.value(), rows);
    if (!graph) state.SkipWithError(graph.error().message.c_str());
    benchmark::DoNotOptimize(graph->rows.data());
  }
}
BENCHMARK(BM_LoadGraphFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
