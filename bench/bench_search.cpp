// Hybrid table search end to end (BM25 + dense + fusion + 3 facets + snippets, top_k 10) with its
// p50 and p99: on a merged table held in memory, and on a bulk-ingested table kept in segments
// (per-segment BM25 files, tier 3 from the 8-bit vector files); both without facets and snippets,
// and on segments with each of the two alone. NYVALO_BENCH_CORPUS_DOCS sets the document count
// (default 100k, 384-d vectors).
#include <benchmark/benchmark.h>
#include <tbb/global_control.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_corpus_common.h"
#include "engine/dag_runner.h"
#include "engine/search/table_search.h"

namespace {

namespace engine = nyvalo::engine;

constexpr size_t kThreads = 3;
constexpr size_t kQueries = 200;
constexpr size_t kBulkBatch = 10'000;

std::filesystem::path bench_root(const char* name) {
  auto root = std::filesystem::temp_directory_path() / ("nyvalo_bench_search_" + std::to_string(::getpid()) + name);
  std::filesystem::remove_all(root);
  return root;
}

std::vector<nyvalo::index::IngestDoc> documents() {
  auto docs = nyvalo::bench::corpus_documents(nyvalo::bench::corpus_docs(), 11);
  for (size_t i = 0; i < docs.size(); ++i) docs[i].metadata.try_emplace("cat", std::to_string(i % 13));
  return docs;
}

struct Engines {
  std::filesystem::path memory_root = bench_root("_memory");
  std::filesystem::path disk_root = bench_root("_disk");
  std::unique_ptr<engine::DagRunner> memory;
  std::unique_ptr<engine::DagRunner> disk;

  Engines() {
    tbb::global_control threads(tbb::global_control::max_allowed_parallelism, kThreads);
    auto docs = documents();
    memory = std::move(*engine::DagRunner::open_with_reload(memory_root, true));
    if (!memory->add_documents("t", docs)) std::abort();
    disk = std::move(*engine::DagRunner::open_with_reload(disk_root, true));
    if (!disk->begin_bulk_ingest("t")) std::abort();
    for (size_t first = 0; first < docs.size(); first += kBulkBatch) {
      const size_t last = std::min(docs.size(), first + kBulkBatch);
      std::vector<nyvalo::index::IngestDoc> part(docs.begin() + first, docs.begin() + last);
      if (!disk->add_documents("t", std::move(part))) std::abort();
    }
    if (!disk->finish_bulk_ingest("t", false)) std::abort();
  }
  ~Engines() {
    std::filesystem::remove_all(memory_root);
    std::filesystem::remove_all(disk_root);
  }
};

Engines& engines() {
  static Engines e;
  return e;
}

void run_searches(benchmark::State& state, engine::DagRunner& runner, bool facets = true, bool snippets = true) {
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, kThreads);
  nyvalo::bench::ZipfCorpus words(20'000, nyvalo::bench::kCorpusZipfExponent, 5);
  const auto vectors = nyvalo::bench::clustered_vectors(kQueries, nyvalo::bench::kCorpusDim, 64, 11);
  std::vector<std::string> texts;
  for (size_t i = 0; i < kQueries; ++i) texts.push_back(words.query(3));
  std::vector<double> micros;
  size_t i = 0;
  size_t hits = 0;
  for (auto _ : state) {
    engine::TableSearchOptions o;
    o.table = "t";
    o.query = texts[i % kQueries];
    o.top_k = 10;
    o.query_vector = vectors[i % kQueries];
    if (facets) o.facets = {"lang", "pinned", "cat"};
    o.highlight = snippets;
    const auto t0 = std::chrono::steady_clock::now();
    auto result = engine::run_table_search(runner, std::move(o));
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (!result) state.SkipWithError(result.error().message.c_str());
    hits += result ? result->page.size() : 0;
    benchmark::DoNotOptimize(result);
    ++i;
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  state.counters["hits_per_query"] = static_cast<double>(hits) / static_cast<double>(micros.size());
  state.counters["docs"] = static_cast<double>(nyvalo::bench::corpus_docs());
}

void BM_HybridSearchInMemory(benchmark::State& state) { run_searches(state, *engines().memory); }
BENCHMARK(BM_HybridSearchInMemory)->Iterations(400)->Unit(benchmark::kMicrosecond);

void BM_HybridSearchOnSegments(benchmark::State& state) { run_searches(state, *engines().disk); }
BENCHMARK(BM_HybridSearchOnSegments)->Iterations(400)->Unit(benchmark::kMicrosecond);

// The same searches without facets and snippets: no document is fetched, which shows what the
// fetch of the candidates' rows costs.
void BM_PlainSearchInMemory(benchmark::State& state) { run_searches(state, *engines().memory, false, false); }
BENCHMARK(BM_PlainSearchInMemory)->Iterations(400)->Unit(benchmark::kMicrosecond);

void BM_PlainSearchOnSegments(benchmark::State& state) { run_searches(state, *engines().disk, false, false); }
BENCHMARK(BM_PlainSearchOnSegments)->Iterations(400)->Unit(benchmark::kMicrosecond);

// Each half of the document fetch on segments alone: the metadata of every candidate for the
// facets, and the texts of the page for the snippets.
void BM_FacetsOnlySearchOnSegments(benchmark::State& state) { run_searches(state, *engines().disk, true, false); }
BENCHMARK(BM_FacetsOnlySearchOnSegments)->Iterations(400)->Unit(benchmark::kMicrosecond);

void BM_SnippetsOnlySearchOnSegments(benchmark::State& state) { run_searches(state, *engines().disk, false, true); }
BENCHMARK(BM_SnippetsOnlySearchOnSegments)->Iterations(400)->Unit(benchmark::kMicrosecond);

}  // namespace
