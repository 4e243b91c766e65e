// Searches of one in-memory table: tier-1 latency (BM25 + dense + key:value and #tag filters)
// with its p50 and p99, and the exact dense scan over the vector arena in GB/s.
#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "bench_corpus_common.h"
#include "index/runtime.h"

namespace {

using nyvalo::index::RetrievalRuntime;

constexpr size_t kThreads = 3;
constexpr size_t kQueries = 200;

// One table built once: documents added with graphs deferred, then one full graph build.
RetrievalRuntime& shared_runtime() {
  static std::unique_ptr<RetrievalRuntime> runtime = [] {
    tbb::global_control threads(tbb::global_control::max_allowed_parallelism, kThreads);
    auto r = std::make_unique<RetrievalRuntime>();
    nyvalo::index::IngestFlags defer;
    defer.defer_graphs = true;
    r->corpus.add_documents("t", nyvalo::bench::corpus_documents(nyvalo::bench::corpus_docs(), 11),
                            4, defer);
    r->corpus.rebuild_hnsw("t");
    return r;
  }();
  return *runtime;
}

std::vector<std::vector<float>> query_vectors() {
  return nyvalo::bench::clustered_vectors(kQueries, nyvalo::bench::kCorpusDim, 64, 11);
}

void BM_Tier1(benchmark::State& state) {
  RetrievalRuntime& runtime = shared_runtime();
  nyvalo::bench::ZipfCorpus words(20'000, nyvalo::bench::kCorpusZipfExponent, 5);
  const auto vectors = query_vectors();
  std::vector<std::string> texts;
  for (size_t i = 0; i < kQueries; ++i) texts.push_back(words.query(2) + " lang:km #pinned");
  const nyvalo::core::TierBudgets budgets{100, 100, 10};
  std::vector<double> micros;
  size_t i = 0;
  for (auto _ : state) {
    nyvalo::core::Batch batch;
    batch.table.push_back('t');
    batch.query = texts[i % kQueries];
    batch.query_vector = vectors[i % kQueries];
    const auto t0 = std::chrono::steady_clock::now();
    runtime.run_tier1(batch, budgets);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(batch.candidates);
    ++i;
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  state.counters["docs"] = static_cast<double>(runtime.corpus.table("t")->docs.size());
}
BENCHMARK(BM_Tier1)->Iterations(1000)->Unit(benchmark::kMicrosecond);

// The exact path: the table graph set aside so every query scans the whole arena.
void BM_ExactScan(benchmark::State& state) {
  RetrievalRuntime& runtime = shared_runtime();
  nyvalo::index::TableCorpus& t = *runtime.corpus.table("t");
  nyvalo::index::GraphSlot graph = std::move(t.hnsw);
  t.hnsw = {};
  const auto segments = std::move(t.segment_hnsw);
  t.segment_hnsw.clear();
  const auto vectors = query_vectors();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t.vector_search(vectors[i % kQueries], 10));
    ++i;
  }
  const double bytes = static_cast<double>(t.arena.size() * t.arena.dim() * sizeof(float));
  state.SetBytesProcessed(static_cast<int64_t>(bytes * static_cast<double>(state.iterations())));
  t.hnsw = std::move(graph);
  t.segment_hnsw = segments;
}
BENCHMARK(BM_ExactScan)->Unit(benchmark::kMillisecond);

}  // namespace
