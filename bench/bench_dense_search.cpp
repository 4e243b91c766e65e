// Graph search on 100k clustered vectors of dimension 384: queries per second and recall@10
// against exact search at several breadths, the same walks started at the stored entry instead of
// where the start finder leads, the re-sorting reference walk, and the start finder's build.
#include <benchmark/benchmark.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <unordered_set>

#include "bench_dense_common.h"
#include "index/dense/hnsw_index.h"
#include "index/dense/hnsw_reference.h"
#include "index/dense/nav_aid.h"
#include "simd/distance.h"

namespace {

using nyvalo::index::dense::HnswIndex;
constexpr size_t kCorpus = 100000;
constexpr size_t kQueries = 500;
constexpr size_t kDim = 384;
constexpr size_t kTopK = 10;

// The corpus graph, its queries (drawn around the same centres) and the exact top 10 of each.
struct SearchFixture {
  std::optional<HnswIndex> graph;
  std::vector<std::vector<float>> queries;
  std::vector<std::vector<uint64_t>> exact;
};

const SearchFixture& fixture() {
  static const SearchFixture data = [] {
    tbb::global_control threads(tbb::global_control::max_allowed_parallelism, 4);
    SearchFixture f;
    auto vectors = nyvalo::bench::clustered_vectors(kCorpus + kQueries, kDim, 100, 5);
    f.queries.assign(vectors.begin() + kCorpus, vectors.end());
    vectors.resize(kCorpus);
    f.exact.resize(kQueries);
    tbb::parallel_for(size_t{0}, kQueries, [&](size_t q) {
      std::vector<std::pair<float, uint64_t>> scored(kCorpus);
      for (size_t i = 0; i < kCorpus; ++i) {
        scored[i] = {nyvalo::simd::distance::dot_f32(f.queries[q], vectors[i]), i};
      }
      std::partial_sort(scored.begin(), scored.begin() + kTopK, scored.end(),
                        [](const auto& a, const auto& b) {
                          return a.first != b.first ? a.first > b.first : a.second < b.second;
                        });
      for (size_t k = 0; k < kTopK; ++k) f.exact[q].push_back(scored[k].second);
    });
    f.graph = HnswIndex::build(nyvalo::bench::sequential_ids(kCorpus), std::move(vectors));
    return f;
  }();
  return data;
}

double recall_at_10(const std::vector<uint64_t>& found, const std::vector<uint64_t>& exact) {
  std::unordered_set<uint64_t> truth(exact.begin(), exact.end());
  size_t hits = 0;
  for (uint64_t id : found) hits += truth.count(id);
  return static_cast<double>(hits) / static_cast<double>(exact.size());
}

// Runs every query once per iteration with the breadth `ef` (0: unset, the default 64).
template <class Search>
void run_queries(benchmark::State& state, size_t ef, Search&& search) {
  const SearchFixture& f = fixture();
  if (ef == 0) {
    unsetenv("NYVALO_HNSW_EF_SEARCH");
  } else {
    setenv("NYVALO_HNSW_EF_SEARCH", std::to_string(ef).c_str(), 1);
  }
  double recall = 0;
  size_t done = 0;
  for (auto _ : state) {
    recall = 0;
    for (size_t q = 0; q < kQueries; ++q) {
      const auto hits = search(*f.graph, f.queries[q]);
      recall += recall_at_10(hits.ids, f.exact[q]);
    }
    done += kQueries;
  }
  state.counters["qps"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
  state.counters["recall_at_10"] = recall / kQueries;
  unsetenv("NYVALO_HNSW_EF_SEARCH");
}

// Arg: the breadth; 0 is the default (unset variable).
void BM_GraphSearch(benchmark::State& state) {
  run_queries(state, static_cast<size_t>(state.range(0)),
              [](const HnswIndex& g, const std::vector<float>& q) { return g.search(q, kTopK); });
}
BENCHMARK(BM_GraphSearch)->Arg(10)->Arg(16)->Arg(32)->Arg(0)->Arg(128)->Arg(512)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// The same walks from the graph's stored entry (a copy of the graph without its start finder).
void BM_GraphSearchFromEntry(benchmark::State& state) {
  static const HnswIndex without_aid = [] {
    HnswIndex copy = *fixture().graph;
    copy.nav = {};
    return copy;
  }();
  run_queries(state, static_cast<size_t>(state.range(0)),
              [](const HnswIndex&, const std::vector<float>& q) { return without_aid.search(q, kTopK); });
}
BENCHMARK(BM_GraphSearchFromEntry)->Arg(10)->Arg(16)->Arg(32)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Deriving the start finder of the 100k graph (as a build, an extend from nothing or a file read does).
void BM_NavAidBuild(benchmark::State& state) {
  const HnswIndex& graph = *fixture().graph;
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, 4);
  for (auto _ : state) benchmark::DoNotOptimize(nyvalo::index::dense::build_nav_aid(graph));
}
BENCHMARK(BM_NavAidBuild)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_GraphSearchReference(benchmark::State& state) {
  run_queries(state, 0, [](const HnswIndex& g, const std::vector<float>& q) {
    return nyvalo::index::dense::reference::search_hnsw(g, q, kTopK, 64);
  });
}
BENCHMARK(BM_GraphSearchReference)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
