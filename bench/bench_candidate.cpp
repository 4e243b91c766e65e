// Sorting and cutting CandidateSets: small sets (the usual page or fusion input) up to one
// million candidates.
#include <benchmark/benchmark.h>

#include <random>

#include "core/candidate.h"

using nyvalo::core::CandidateSet;

static CandidateSet random_set(size_t n, uint32_t distinct_scores) {
  std::mt19937_64 rng(42);
  CandidateSet set = CandidateSet::with_capacity(n);
  for (size_t i = 0; i < n; ++i) set.push(rng(), static_cast<float>(rng() % distinct_scores) * 0.25f);
  return set;
}

static void BM_SortAndCut(benchmark::State& state) {
  const CandidateSet source = random_set(1'000'000, static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) {
    CandidateSet set = source;
    set.sort_by_score(true);
    CandidateSet page = set.slice_range(0, 100);
    benchmark::DoNotOptimize(page.ids.data());
  }
  state.SetItemsProcessed(state.iterations() * 1'000'000);
}
// Few distinct scores (many ties broken by id) and nearly all distinct scores.
BENCHMARK(BM_SortAndCut)->Arg(64)->Arg(1 << 30)->Unit(benchmark::kMillisecond);

// Sorting alone on n candidates with nearly all distinct scores, by the automatic choice and by
// each of the two ways (to place the crossover); the copy back into the set reuses its capacity.
static void sort_bench(benchmark::State& state, nyvalo::core::ScoreSortPath path) {
  const size_t n = static_cast<size_t>(state.range(0));
  const CandidateSet source = random_set(n, 1u << 30);
  CandidateSet set = source;
  for (auto _ : state) {
    set.ids.assign(source.ids.begin(), source.ids.end());
    set.scores.assign(source.scores.begin(), source.scores.end());
    sort_by_score_with(set, true, path);
    benchmark::DoNotOptimize(set.ids.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}
static void BM_SortByScore(benchmark::State& state) {
  sort_bench(state, nyvalo::core::ScoreSortPath::kAuto);
}
static void BM_SortByScoreComparison(benchmark::State& state) {
  sort_bench(state, nyvalo::core::ScoreSortPath::kComparison);
}
static void BM_SortByScoreRadix(benchmark::State& state) {
  sort_bench(state, nyvalo::core::ScoreSortPath::kRadix);
}
BENCHMARK(BM_SortByScore)->Arg(10)->Arg(100)->Arg(1000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SortByScoreComparison)
    ->Arg(100)->Arg(250)->Arg(500)->Arg(1000)->Arg(1250)->Arg(1500)->Arg(2000)->Arg(4000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SortByScoreRadix)
    ->Arg(100)->Arg(250)->Arg(500)->Arg(1000)->Arg(1250)->Arg(1500)->Arg(2000)->Arg(4000)->Unit(benchmark::kMicrosecond);
