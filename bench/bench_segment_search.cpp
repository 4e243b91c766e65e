// Segment BM25 search on disk against one in-memory index of the same documents: 1M documents of
// the synthetic corpus (Zipf vocabulary of 200,000 terms, 60 tokens per document on average) kept
// as 16 segment BM25 files of a routed table, searched the way the pipeline does (route
// pre-filter, the file list, every chosen segment on a pool, the best 10 merged) with warm caches,
// beside bm25_search over one in-memory index of all the documents, same queries, top 10.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "base/text_format.h"
#include "bm25_corpus.h"
#include "engine/index_build/index_files.h"
#include "engine/persist/segment_search.h"
#include "engine/index_build/table_indexes.h"
#include "engine/persist/table_settings.h"
#include "storage/cache.h"
#include "storage/manifest.h"

namespace {

using namespace nyvalo;
namespace persist = engine::persist;
namespace sparse = index::sparse;

constexpr size_t kDocs = 1'000'000;
constexpr uint32_t kSegments = 16;
constexpr size_t kTopK = 10;
constexpr const char* kTable = "bench";

// Feeds the corpus's documents, in order, to `sink(id, text)` a chunk at a time.
template <class Sink>
void for_each_document(Sink&& sink) {
  bench::ZipfCorpus corpus(bench::kCorpusVocabulary, bench::kCorpusZipfExponent, bench::kCorpusSeed);
  std::string text;
  for (size_t id = 0; id < kDocs; ++id) {
    corpus.document(text);
    sink(id, text);
  }
}

// The table on disk and the in-memory index, built once per process; the folder is removed at
// exit.
struct Fixture {
  std::filesystem::path root;
  sparse::Bm25Index memory;
  std::unique_ptr<storage::cache::StorageCaches> caches;
  std::vector<std::string> two_term, four_term;

  Fixture() {
    const auto start = std::chrono::steady_clock::now();
    root = std::filesystem::temp_directory_path() / ("nyvalo_bench_segsearch_" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    if (!persist::ensure_table_on_disk(root, kTable) || !persist::mark_table_segment_only(root, kTable)) std::abort();
    const auto manifest_path = storage::TableManifestFile::path_for_table(root, kTable);
    auto manifest = *storage::TableManifestFile::load(manifest_path);
    const size_t per_segment = kDocs / kSegments;
    std::vector<sparse::Bm25Builder> builders(kSegments);
    for_each_document([&](size_t id, const std::string& text) { builders[id / per_segment].add(id, text); });
    for (uint32_t s = 0; s < kSegments; ++s) {
      const std::string name = base::format_text("seg_{:05}.parquet", s + 1);
      const sparse::Bm25Snapshot snapshot = std::move(builders[s]).finish();
      if (!persist::save_segment_bm25_sidecar(root, kTable, name, snapshot)) std::abort();
      manifest.push_segment(name);
    }
    builders.clear();
    if (!manifest.save(manifest_path) || !persist::build_bm25_route_index(root, kTable)) std::abort();

    for_each_document([&](size_t id, const std::string& text) { memory.add_document(id, text); });
    caches = std::make_unique<storage::cache::StorageCaches>(64, size_t{4} << 30);
    two_term = bench::corpus_queries(200, 2, 1);
    four_term = bench::corpus_queries(200, 4, 2);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "table: %zu docs in %u segments, built in %.1f s\n", kDocs, kSegments, seconds);
  }
  ~Fixture() { std::filesystem::remove_all(root); }

  const std::vector<std::string>& queries(int64_t terms) const { return terms == 2 ? two_term : four_term; }

  // One search the way the pipeline runs it on a table kept in segments.
  core::CandidateSet segment_search(const std::string& query, size_t workers) const {
    auto chosen = persist::filter_bm25_segment_indices(root, kTable, kSegments, query, caches.get());
    auto bins = persist::list_segment_bm25_bins(root, kTable);
    if (!chosen || !bins) std::abort();
    auto results = persist::search_segments_bm25(root, kTable, *bins, *chosen, query, kTopK, caches.get(), workers);
    std::vector<core::CandidateSet> hits;
    hits.reserve(results.size());
    for (auto& result : results) {
      if (!result) std::abort();
      hits.push_back(std::move(*result));
    }
    return persist::merge_segment_hits(hits, kTopK);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_InMemoryIndex(benchmark::State& state) {
  const Fixture& f = fixture();
  const auto& queries = f.queries(state.range(0));
  size_t q = 0;
  for (auto _ : state) {
    const auto& m = f.memory;
    benchmark::DoNotOptimize(sparse::bm25_search(m, queries[q++ % queries.size()], 1.2f, 0.75f, kTopK));
  }
}
BENCHMARK(BM_InMemoryIndex)->Arg(2)->Arg(4)->Unit(benchmark::kMicrosecond);

// Args: query terms, pool threads for the segments.
void BM_SegmentFiles(benchmark::State& state) {
  const Fixture& f = fixture();
  const auto& queries = f.queries(state.range(0));
  const size_t workers = static_cast<size_t>(state.range(1));
  for (const auto& query : queries) f.segment_search(query, workers);  // warm every cache
  size_t q = 0;
  for (auto _ : state) benchmark::DoNotOptimize(f.segment_search(queries[q++ % queries.size()], workers));
}
BENCHMARK(BM_SegmentFiles)->ArgsProduct({{2, 4}, {1, 4}})->Unit(benchmark::kMicrosecond);

// The pre-filter alone (route lookup), and the same with the route gone (lexicons decide).
void BM_PreFilter(benchmark::State& state) {
  const Fixture& f = fixture();
  const auto& queries = f.queries(4);
  size_t q = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        persist::filter_bm25_segment_indices(f.root, kTable, kSegments, queries[q++ % queries.size()], f.caches.get()));
  }
}
BENCHMARK(BM_PreFilter)->Unit(benchmark::kMicrosecond);

}  // namespace
