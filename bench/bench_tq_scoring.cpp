// Coded scoring of TurboQuant rows against exact dot products of the raw rows, and recall of
// the coded graph search with and without exact reranking.
//   NYVALO_BENCH_TQ_ROWS   rows scored by the scans (default 100000)
//   NYVALO_BENCH_TQ_GRAPH  nodes of the graph searched for recall (default 20000)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>

#include "index/dense/hnsw_index.h"
#include "index/dense/turboquant.h"
#include "simd/distance.h"

namespace dense = nyvalo::index::dense;

namespace {

// Every corpus row and query has this many floats, and the raw snapshot stores its rows back to
// back, so row k starts at offset k * kDim in the scans below.
constexpr size_t kDim = 384;
// The queries are cycled with q++ % kQueries, so the 51st iteration reuses query 0; truth holds
// exactly one top-10 set per query.
constexpr size_t kQueries = 50;

// An unset variable gives the fallback, but text that does not start with digits reads as 0
// through strtoull rather than as the fallback.
size_t env_size(const char* name, size_t fallback) {
  const char* text = std::getenv(name);
  return text ? static_cast<size_t>(std::strtoull(text, nullptr, 10)) : fallback;
}

// Random unit vectors of low intrinsic dimension: a 16-dimensional normal latent mapped by a
// fixed random 16 x 384 matrix, plus small noise, normalised (dot product is then cosine
// similarity, where a graph walk is meaningful).
struct Corpus {
  std::vector<dense::VectorPair> pairs;
  std::vector<std::vector<float>> queries;

  // The seed is fixed, so rows and queries repeat on every run; because the queries are drawn
  // after the rows from the same generator, changing the row count also changes the queries.
  explicit Corpus(size_t rows) {
    constexpr size_t kLatent = 16;
    std::mt19937 rng(42);
    std::normal_distribution<float> normal;
    std::vector<float> basis(kLatent * kDim);
    for (float& v : basis) v = normal(rng);
    // Each component is 0.1-scaled noise plus the latent vector dotted with that component's
    // column of the basis; dividing by the root of the summed squares then makes the row unit
    // length.
    const auto draw = [&] {
      float latent[kLatent];
      for (float& z : latent) z = normal(rng);
      std::vector<float> v(kDim);
      float norm = 0.0f;
      for (size_t i = 0; i < kDim; ++i) {
        float x = 0.1f * normal(rng);
        for (size_t l = 0; l < kLatent; ++l) x += latent[l] * basis[l * kDim + i];
        v[i] = x;
        norm += x * x;
      }
      for (float& x : v) x /= std::sqrt(norm);
      return v;
    };
    pairs.resize(rows);
    // Row k gets id k + 1, so ids start at 1 and follow corpus order.
    for (size_t k = 0; k < rows; ++k) pairs[k] = {k + 1, draw()};
    for (size_t q = 0; q < kQueries; ++q) queries.push_back(draw());
  }
};

// The corpus is built once, on the first call from any benchmark, and every benchmark calls this
// before its timed loop, so that cost stays outside the timings.
const Corpus& scan_corpus() {
  static const Corpus corpus(env_size("NYVALO_BENCH_TQ_ROWS", 100000));
  return corpus;
}

const dense::VectorSnapshot& scan_raw() {
  // This is a row-major copy of the scan corpus, shared by both exact scans.
  static const dense::VectorSnapshot raw = *dense::VectorSnapshot::from_pairs(kDim, scan_corpus().pairs);
  return raw;
}

// One coded snapshot is cached per bit width. std::map keeps existing nodes in place when another
// width is inserted, so a reference returned earlier stays valid.
const dense::TurboQuantSnapshot& scan_coded(uint8_t bits) {
  static std::map<uint8_t, dense::TurboQuantSnapshot> coded;
  auto it = coded.find(bits);
  if (it == coded.end()) {
    it = coded.emplace(bits, *dense::TurboQuantSnapshot::from_pairs(scan_corpus().pairs, false, bits, 7, 8)).first;
  }
  return it->second;
}

// Each iteration scores one query against every raw row with a separate dot_f32 call; items are
// rows scored.
void BM_ExactDotScan(benchmark::State& state) {
  const auto& raw = scan_raw();
  const size_t rows = raw.ids.size();
  std::vector<float> out(rows);
  size_t q = 0;
  for (auto _ : state) {
    const auto& query = scan_corpus().queries[q++ % kQueries];
    for (size_t k = 0; k < rows; ++k) {
      out[k] = nyvalo::simd::distance::dot_f32(query, std::span<const float>(raw.data.data() + k * kDim, kDim));
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows));
}
BENCHMARK(BM_ExactDotScan)->Unit(benchmark::kMillisecond);

// The same work goes through the batched dot_f32_rows kernel; the table of row pointers is built
// before timing, so only the kernel is measured.
void BM_ExactDotRowsScan(benchmark::State& state) {
  const auto& raw = scan_raw();
  const size_t rows = raw.ids.size();
  std::vector<const float*> pointers(rows);
  for (size_t k = 0; k < rows; ++k) pointers[k] = raw.data.data() + k * kDim;
  std::vector<float> out(rows);
  size_t q = 0;
  for (auto _ : state) {
    nyvalo::simd::distance::dot_f32_rows(scan_corpus().queries[q++ % kQueries].data(), pointers.data(), rows,
                                         kDim, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows));
}
BENCHMARK(BM_ExactDotRowsScan)->Unit(benchmark::kMillisecond);

// Prepared query (rotation and byte tables included) and every row scored.
void BM_AdcScan(benchmark::State& state) {
  // The width comes from Arg (4 or 2); preparing the query inside the loop puts its cost in every
  // timed pass.
  const auto& coded = scan_coded(static_cast<uint8_t>(state.range(0)));
  // The identity list 0..size-1 makes adc_score_rows score every coded row.
  std::vector<size_t> rows(coded.size());
  for (size_t k = 0; k < rows.size(); ++k) rows[k] = k;
  std::vector<float> out(rows.size());
  size_t q = 0;
  for (auto _ : state) {
    const dense::AdcQuery prepared = dense::prepare_adc_query(coded, scan_corpus().queries[q++ % kQueries]);
    dense::adc_score_rows(coded, prepared, rows, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows.size()));
}
BENCHMARK(BM_AdcScan)->Arg(4)->Arg(2)->Unit(benchmark::kMillisecond);

// The per-row kernel path (adc_dot), without the byte tables.
void BM_AdcDotKernelScan(benchmark::State& state) {
  const auto& coded = scan_coded(static_cast<uint8_t>(state.range(0)));
  std::vector<float> out(coded.size());
  size_t q = 0;
  for (auto _ : state) {
    // The query is rotated inside the timed loop, then each row index is scored on its own through
    // adc_dot.
    const auto rotated = coded.rotate_query(scan_corpus().queries[q++ % kQueries]);
    for (size_t k = 0; k < out.size(); ++k) out[k] = coded.adc_dot(rotated, k);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_AdcDotKernelScan)->Arg(4)->Arg(2)->Unit(benchmark::kMillisecond);

// Graph, coded and raw snapshots over the first rows of the corpus, and the true top 10 of
// every query.
struct RecallSetup {
  dense::HnswIndex graph;
  dense::VectorSnapshot raw;
  std::map<uint8_t, dense::TurboQuantSnapshot> coded;
  std::vector<std::set<uint64_t>> truth;

  RecallSetup() {
    const auto& corpus = scan_corpus();
    // n is capped by the scan corpus, so the graph covers at most its first rows; truth needs n of
    // at least 10 for the partial sort.
    const size_t n = std::min(env_size("NYVALO_BENCH_TQ_GRAPH", 20000), corpus.pairs.size());
    std::vector<dense::VectorPair> pairs(corpus.pairs.begin(), corpus.pairs.begin() + n);
    std::vector<uint64_t> ids;
    std::vector<std::vector<float>> vectors;
    for (const auto& [id, v] : pairs) {
      ids.push_back(id);
      vectors.push_back(v);
    }
    graph = *dense::HnswIndex::build(std::move(ids), std::move(vectors));
    raw = *dense::VectorSnapshot::from_pairs(kDim, pairs);
    // Only widths 2 and 4 are coded, so setup.coded.at() in BM_AdcGraphSearch throws for any other
    // bits argument.
    for (uint8_t bits : {2, 4}) coded.emplace(bits, *dense::TurboQuantSnapshot::from_pairs(pairs, false, bits, 7, 8));
    for (const auto& query : corpus.queries) {
      std::vector<std::pair<float, uint64_t>> scored(n);
      for (size_t k = 0; k < n; ++k) {
        // The dot is negated so that an ascending partial sort puts the highest similarity first;
        // equal scores fall back to the smaller id through pair ordering.
        scored[k] = {-nyvalo::simd::distance::dot_f32(query, pairs[k].second), pairs[k].first};
      }
      std::partial_sort(scored.begin(), scored.begin() + 10, scored.end());
      std::set<uint64_t> top;
      for (size_t i = 0; i < 10; ++i) top.insert(scored[i].second);
      truth.push_back(std::move(top));
    }
  }
};

const RecallSetup& recall_setup() {
  // Built once, on the first call from either graph benchmark, and before its timed loop.
  static const RecallSetup setup;
  return setup;
}

// Sets the search breadth for one benchmark and restores the default afterwards.
struct ScopedEf {
  // Overwrites any existing value; the destructor removes the variable entirely instead of putting
  // back whatever it held before.
  explicit ScopedEf(int64_t ef) { ::setenv("NYVALO_HNSW_EF_SEARCH", std::to_string(ef).c_str(), 1); }
  ~ScopedEf() { ::unsetenv("NYVALO_HNSW_EF_SEARCH"); }
};

// Args: bits, rerank factor (0 = no reranking), search breadth.
void BM_AdcGraphSearch(benchmark::State& state) {
  const auto& setup = recall_setup();
  const ScopedEf ef(state.range(2));
  const auto& coded = setup.coded.at(static_cast<uint8_t>(state.range(0)));
  const size_t factor = static_cast<size_t>(state.range(1));
  // The raw row table and node rows are built before timing; rerank is null when the factor is 0,
  // and std::max then still passes 1 to the search.
  const dense::RowTable raw = dense::turboquant::rerank_rows(setup.raw);
  const dense::RowTable* rerank = factor == 0 ? nullptr : &raw;
  const dense::turboquant::NodeRows rows = dense::turboquant::node_rows(setup.graph, coded, rerank);
  const auto& queries = scan_corpus().queries;
  size_t hits = 0, asked = 0, q = 0;
  for (auto _ : state) {
    const size_t qi = q++ % kQueries;
    const auto found = dense::turboquant::hnsw_adc_search(setup.graph, coded, rows, rerank, queries[qi], 10,
                                                          std::max<size_t>(factor, 1));
    // Hits count returned ids found in the true top 10, while asked grows by 10 per query even if
    // fewer ids come back: for example, finding 9, 10 and 8 over three iterations gives 27 / 30 =
    // 0.9 recall.
    for (uint64_t id : found.ids) hits += setup.truth[qi].count(id);
    asked += 10;
  }
  state.counters["recall@10"] = static_cast<double>(hits) / static_cast<double>(asked);
  state.counters["nodes"] = static_cast<double>(setup.graph.ids.size());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_AdcGraphSearch)
    ->Args({4, 0, 64})->Args({4, 4, 64})->Args({2, 0, 64})->Args({2, 4, 64})
    ->Args({4, 0, 256})->Args({4, 4, 256})->Args({2, 0, 256})->Args({2, 4, 256})
    ->Unit(benchmark::kMicrosecond);

// The same walk scored by exact dot products, for reference. Arg: search breadth.
void BM_ExactGraphSearch(benchmark::State& state) {
  const auto& setup = recall_setup();
  const ScopedEf ef(state.range(0));
  const auto& queries = scan_corpus().queries;
  size_t hits = 0, asked = 0, q = 0;
  for (auto _ : state) {
    const size_t qi = q++ % kQueries;
    // The graph's own search scores by exact dot products, giving a reference recall with no coded
    // rows involved.
    for (uint64_t id : setup.graph.search(queries[qi], 10).ids) hits += setup.truth[qi].count(id);
    asked += 10;
  }
  state.counters["recall@10"] = static_cast<double>(hits) / static_cast<double>(asked);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ExactGraphSearch)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond);

}  // namespace
