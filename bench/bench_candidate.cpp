// Sorting and cutting a CandidateSet of one million candidates.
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
