// Graph construction on 4 threads, clustered unit vectors: a full build of 10k and 100k vectors (with the recall@10 the
// graph gives at the default breadth), and adding 1,000 vectors to a 10k and to a 100k graph. Also the construction's
// similarity kernel against the in-order row kernel of search, on rows in cache.
// Each reports wall time and the CPU time of all threads (on a shared machine the CPU time moves
// less). The 1M build time is estimated from the 100k one (the cost per node grows with the log
// of the graph's size); bench/python/bench_graph_peer.py runs the 100k build beside the
// peer library's.
#include <benchmark/benchmark.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <span>

#include "bench_dense_common.h"
#include "index/dense/hnsw_index.h"
#include "simd/build_dot.h"
#include "simd/dispatch.h"

namespace {

using nyvalo::index::dense::HnswIndex;
constexpr size_t kDim = 384;
constexpr size_t kThreads = 4;
constexpr size_t kQueries = 200;
constexpr size_t kTopK = 10;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The rows back to back, each scaled to unit length (as sentence embeddings are).
std::vector<float> unit_rows(const std::vector<std::vector<float>>& rows) {
  std::vector<float> out;
  out.reserve(rows.size() * kDim);
  for (const auto& v : rows) {
    double sum = 0;
    for (float x : v) sum += double{x} * x;
    const float scale = static_cast<float>(1.0 / std::sqrt(sum));
    for (float x : v) out.push_back(x * scale);
  }
  return out;
}

// Mean recall@10 of the graph over the first kQueries rows perturbed, against exact search.
double recall_at_10(const HnswIndex& graph) {
  const auto dot = nyvalo::simd::dispatch_table().dot_f32;
  const size_t n = graph.size();
  std::vector<double> per_query(kQueries);
  tbb::parallel_for(size_t{0}, kQueries, [&](size_t q) {
    std::vector<float> query(graph.vector((q * 7919) % n).begin(), graph.vector((q * 7919) % n).end());
    for (size_t d = 0; d < kDim; ++d) query[d] += 0.003f * std::sin(static_cast<float>(q * kDim + d));
    std::vector<float> exact(n);
    for (size_t k = 0; k < n; ++k) exact[k] = dot(query, graph.vector(k));
    std::nth_element(exact.begin(), exact.begin() + (kTopK - 1), exact.end(), std::greater<>());
    const auto found = graph.search(query, kTopK);
    size_t hits = 0;
    for (float s : found.scores) hits += s >= exact[kTopK - 1] ? 1 : 0;
    per_query[q] = static_cast<double>(std::min(hits, kTopK)) / kTopK;
  });
  double total = 0;
  for (double r : per_query) total += r;
  return total / kQueries;
}

void BM_Build(benchmark::State& state) {
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, kThreads);
  const size_t n = static_cast<size_t>(state.range(0));
  const auto values = unit_rows(nyvalo::bench::clustered_vectors(n, kDim, 64, 7));
  const auto ids = nyvalo::bench::sequential_ids(n);
  std::optional<HnswIndex> graph;
  double build_seconds = 0, cpu_seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const std::clock_t cpu_start = std::clock();
    graph = HnswIndex::build(ids, values, kDim);
    build_seconds = seconds_since(start);
    cpu_seconds = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
  }
  state.counters["build_s"] = build_seconds;
  state.counters["build_cpu_s"] = cpu_seconds;
  // Cost per node grows with log(n): scale to 1M.
  state.counters["est_1M_s"] = build_seconds * (1e6 / static_cast<double>(n)) * (std::log(1e6) / std::log(static_cast<double>(n)));
  state.counters["recall10"] = recall_at_10(*graph);
}
BENCHMARK(BM_Build)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Adding 1,000 vectors to a graph of range(0) nodes, in place (what the corpus does).
void BM_Extend1000(benchmark::State& state) {
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, kThreads);
  const size_t base = static_cast<size_t>(state.range(0)), added = 1000;
  const auto values = unit_rows(nyvalo::bench::clustered_vectors(base + added, kDim, 64, 11));
  const auto ids = nyvalo::bench::sequential_ids(base + added);
  const auto previous = HnswIndex::build(std::vector(ids.begin(), ids.begin() + base),
                                         std::vector(values.begin(), values.begin() + base * kDim), kDim);
  double seconds = 0, cpu_seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    HnswIndex graph = *previous;
    graph.ids.reserve(base + added);
    graph.link_slots.reserve((base + added) * graph.width);
    graph.link_counts.reserve(base + added);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    const std::clock_t cpu_start = std::clock();
    if (!graph.extend(std::span(ids).subspan(base), std::span(values).subspan(base * kDim))) {
      state.SkipWithError("extend refused");
    }
    seconds = seconds_since(start);
    cpu_seconds = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
  }
  state.counters["extend_ms"] = seconds * 1e3;
  // CPU time of every thread: on a shared machine it moves less than the wall time.
  state.counters["extend_cpu_ms"] = cpu_seconds * 1e3;
}
BENCHMARK(BM_Extend1000)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A graph grown as a table's adds grow it: 1,000 nodes at a time from 1,000 to range(0) nodes,
// each extend taking over what the one before it knew of the lists (range(1) 0), or starting
// afresh (range(1) 1: the memo is dropped before each extend), over clustered rows (range(2) 0)
// or rows without clusters (range(2) 1, every row its own centre, as random embeddings).
// Reports the mean extend of the first and of the last tenth.
void BM_ExtendSteps(benchmark::State& state) {
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, kThreads);
  const size_t total = static_cast<size_t>(state.range(0)), step = 1000;
  const bool afresh = state.range(1) != 0;
  const size_t clusters = state.range(2) != 0 ? total : 64;
  const auto values = unit_rows(nyvalo::bench::clustered_vectors(total, kDim, clusters, 11));
  const auto ids = nyvalo::bench::sequential_ids(total);
  std::vector<double> times;
  double cpu_seconds = 0;
  for (auto _ : state) {
    auto graph = HnswIndex::build(std::vector(ids.begin(), ids.begin() + step),
                                  std::vector(values.begin(), values.begin() + step * kDim), kDim);
    times.clear();
    const std::clock_t cpu_start = std::clock();
    for (size_t base = step; base < total; base += step) {
      if (afresh) graph->insert_memo.clear();
      const auto start = std::chrono::steady_clock::now();
      if (!graph->extend(std::span(ids).subspan(base, step), std::span(values).subspan(base * kDim, step * kDim))) {
        state.SkipWithError("extend refused");
      }
      times.push_back(seconds_since(start));
    }
    cpu_seconds = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
  }
  const size_t tenth = std::max<size_t>(1, times.size() / 10);
  double first = 0, last = 0;
  for (size_t k = 0; k < tenth; ++k) {
    first += times[k];
    last += times[times.size() - 1 - k];
  }
  state.counters["first_tenth_ms"] = first / static_cast<double>(tenth) * 1e3;
  state.counters["last_tenth_ms"] = last / static_cast<double>(tenth) * 1e3;
  state.counters["cpu_s"] = cpu_seconds;
}
BENCHMARK(BM_ExtendSteps)->Args({100000, 0, 0})->Args({100000, 1, 0})->Args({30000, 0, 1})->Args({30000, 1, 1})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Rows scored per second, 16 rows of 384 values (in cache) per call: the kernel of the table's
// slot range(0) (0: search's in-order row kernel, 1: the construction kernel, 2: its AVX2 level).
void BM_RowKernel(benchmark::State& state) {
  const auto& table = nyvalo::simd::dispatch_table();
  const auto kernel = state.range(0) == 0   ? table.dot_f32_rows
                      : state.range(0) == 1 ? table.build_dot_rows
                                            : nyvalo::simd::build_dot::dot_rows_avx2;
  constexpr size_t kRows = 16;
  const auto values = unit_rows(nyvalo::bench::clustered_vectors(kRows + 1, kDim, 4, 3));
  const float* rows[kRows];
  for (size_t r = 0; r < kRows; ++r) rows[r] = values.data() + (r + 1) * kDim;
  float out[kRows];
  for (auto _ : state) {
    kernel(values.data(), rows, kRows, kDim, out);
    benchmark::DoNotOptimize(out);
  }
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * kRows), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RowKernel)->Arg(0)->Arg(1)->Arg(2);

}  // namespace
