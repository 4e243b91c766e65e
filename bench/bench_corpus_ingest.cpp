// add_documents into one table: 384-d vectors and ~300-byte texts in batches of 100 and of 10k,
// graphs kept current (extended batch by batch) or deferred. Reports docs/s over the first and
// the last 10k documents.
#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include <chrono>

#include "bench_corpus_common.h"

namespace {

using nyvalo::index::CorpusStore;
using nyvalo::index::IngestDoc;
using nyvalo::index::IngestFlags;

constexpr size_t kThreads = 3;
// Count of documents whose add times make up each docs/s figure; with fewer documents than this,
// both windows cover the whole corpus.
constexpr size_t kWindow = 10'000;
constexpr uint32_t kSegments = 4;

void BM_CorpusIngest(benchmark::State& state) {
  // Lives for the whole function, so every add below runs on at most three TBB threads.
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, kThreads);
  const size_t batch = static_cast<size_t>(state.range(0));
  IngestFlags flags;
  flags.defer_graphs = state.range(1) != 0;
  const size_t n = nyvalo::bench::corpus_docs();
  for (auto _ : state) {
    // The corpus and a fresh store are built while timing is paused, so only the adds are timed.
    state.PauseTiming();
    std::vector<IngestDoc> all = nyvalo::bench::corpus_documents(n, 11);
    CorpusStore store;
    double first = 0.0;
    double last = 0.0;
    state.ResumeTiming();
    for (size_t start = 0; start < n; start += batch) {
      const size_t end = std::min(n, start + batch);
      std::vector<IngestDoc> docs(std::make_move_iterator(all.begin() + start),
                                  std::make_move_iterator(all.begin() + end));
      const auto t0 = std::chrono::steady_clock::now();
      store.add_documents("t", std::move(docs), kSegments, flags);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      // A batch counts only if it ends inside the first window: with batch 10,000 just the first
      // batch counts, with batch 100 the first 100 do.
      if (end <= kWindow) first += seconds;
      // With n = 100,000 and batch 100, batches starting at 90,000 through 99,900 count; std::min
      // keeps n - kWindow from wrapping below zero.
      if (start >= n - std::min(n, kWindow)) last += seconds;
    }
    const double window = static_cast<double>(std::min(n, kWindow));
    state.counters["first10k_docs/s"] = window / first;
    state.counters["last10k_docs/s"] = window / last;
    state.counters["docs"] = static_cast<double>(n);
    benchmark::DoNotOptimize(store);
  }
}

// Each pair is the batch size and whether graphs are deferred.
BENCHMARK(BM_CorpusIngest)
    ->ArgNames({"batch", "defer"})
    ->Args({10'000, 1})
    ->Args({100, 1})
    ->Args({10'000, 0})
    ->Args({100, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
