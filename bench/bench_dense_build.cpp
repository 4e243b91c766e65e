// Graph construction: the literal scalar reference against the fast build, and the
// incremental add of 100 vectors against a full rebuild.
#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <span>

#include "bench_dense_common.h"
#include "core/candidate.h"
#include "index/dense/hnsw_index.h"
#include "index/dense/hnsw_reference.h"
#include "simd/kernels_scalar.h"

namespace {

using nyvalo::index::dense::HnswIndex;
constexpr size_t kDim = 384;
constexpr size_t kThreads = 4;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Cost of the reference construction's per-node step (score every earlier node with the
// scalar kernel, stable-sort them all) for `samples` nodes spread over [1, n), scaled to
// the n - 1 insertions of a full build. The step of node i is linear in i, so the uniform
// sample estimates the total.
double reference_estimate_seconds(const std::vector<std::vector<float>>& vectors, size_t samples) {
  const size_t n = vectors.size();
  std::vector<std::pair<uint32_t, size_t>> keyed;
  const auto start = std::chrono::steady_clock::now();
  for (size_t s = 0; s < samples; ++s) {
    const size_t i = 1 + (s * (n - 1)) / samples;
    keyed.clear();
    for (size_t j = 0; j < i; ++j) {
      const float score = nyvalo::simd::kernels::scalar::dot_f32(vectors[i], vectors[j]);
      keyed.push_back({nyvalo::core::score_order_key(score, true), j});
    }
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    benchmark::DoNotOptimize(keyed.data());
  }
  return seconds_since(start) * static_cast<double>(n - 1) / static_cast<double>(samples);
}

// Full build of n vectors: the fast build timed, the reference measured in full for 10k and
// estimated from sampled insertions above that.
void BM_BuildFastVsReference(benchmark::State& state) {
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, kThreads);
  const size_t n = static_cast<size_t>(state.range(0));
  const auto vectors = nyvalo::bench::clustered_vectors(n, kDim, 64, 7);
  const auto ids = nyvalo::bench::sequential_ids(n);
  double fast_seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto graph = HnswIndex::build(ids, vectors);
    fast_seconds = seconds_since(start);
    benchmark::DoNotOptimize(graph);
  }
  double reference_seconds = 0;
  if (n <= 10000) {
    const auto start = std::chrono::steady_clock::now();
    auto graph = nyvalo::index::dense::reference::build_hnsw(ids, vectors);
    reference_seconds = seconds_since(start);
    auto fast = HnswIndex::build(ids, vectors);
    if (!graph || !fast || graph->link_slots != fast->link_slots || graph->link_counts != fast->link_counts || graph->entry != fast->entry) {
      state.SkipWithError("fast build differs from the reference");
    }
    state.counters["reference_measured"] = 1;
  } else {
    reference_seconds = reference_estimate_seconds(vectors, 400);
    state.counters["reference_measured"] = 0;
  }
  state.counters["fast_s"] = fast_seconds;
  state.counters["reference_s"] = reference_seconds;
  state.counters["speedup"] = reference_seconds / fast_seconds;
}
BENCHMARK(BM_BuildFastVsReference)->Arg(10000)->Arg(50000)->Arg(100000)
    ->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Adding 100 vectors to a 50k graph: continuing from the graph (given nested rows, and given rows
// back to back), extending it in place (what the corpus does), against rebuilding it.
void BM_IncrementalAdd100(benchmark::State& state) {
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, kThreads);
  const size_t base = 50000, added = 100;
  const auto vectors = nyvalo::bench::clustered_vectors(base + added, kDim, 64, 11);
  const auto ids = nyvalo::bench::sequential_ids(base + added);
  const auto previous = HnswIndex::build(std::vector(ids.begin(), ids.begin() + base),
                                         std::vector(vectors.begin(), vectors.begin() + base));
  double incremental_seconds = 0;
  std::optional<HnswIndex> grown;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    grown = HnswIndex::build_from(*previous, ids, vectors);
    incremental_seconds = seconds_since(start);
  }
  // The same addition given rows stored back to back (no per-row copy into the graph).
  std::vector<float> values;
  values.reserve(vectors.size() * kDim);
  for (const auto& v : vectors) values.insert(values.end(), v.begin(), v.end());
  const auto flat_start = std::chrono::steady_clock::now();
  const auto grown_flat = HnswIndex::build_from(*previous, ids, std::move(values), kDim);
  const double flat_seconds = seconds_since(flat_start);
  // In place: only the new rows are handed over and only the new nodes are inserted.
  // The corpus's graph grows by doubling, so an extend rarely moves the arrays: give the copy
  // that room up front.
  HnswIndex extended = *previous;
  extended.ids.reserve(2 * base);
  extended.vector_values.reserve(2 * base * kDim);
  extended.link_slots.reserve(2 * base * nyvalo::index::dense::kMaxNeighbors);
  extended.link_counts.reserve(2 * base);
  std::vector<float> new_values;
  for (size_t i = base; i < base + added; ++i) new_values.insert(new_values.end(), vectors[i].begin(), vectors[i].end());
  const auto extend_start = std::chrono::steady_clock::now();
  const bool extended_ok = extended.extend(std::span(ids).subspan(base), new_values);
  const double extend_seconds = seconds_since(extend_start);
  const auto start = std::chrono::steady_clock::now();
  const auto full = HnswIndex::build(ids, vectors);
  const double full_seconds = seconds_since(start);
  if (!grown || !full || !grown_flat || !extended_ok || *grown != *full || *grown_flat != *full ||
      extended != *full) {
    state.SkipWithError("incremental build differs from the full build");
  }
  state.counters["incremental_s"] = incremental_seconds;
  state.counters["incremental_flat_s"] = flat_seconds;
  state.counters["extend_in_place_s"] = extend_seconds;
  state.counters["full_rebuild_s"] = full_seconds;
  state.counters["speedup"] = full_seconds / incremental_seconds;
  state.counters["extend_speedup"] = full_seconds / extend_seconds;
}
BENCHMARK(BM_IncrementalAdd100)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
