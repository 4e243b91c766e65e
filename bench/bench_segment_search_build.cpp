// The per-segment index build of a bulk-ingested table: 1M documents of the synthetic corpus in 64
// Parquet segments of uneven size (6,250 to 25,000 rows, one metadata field each), their BM25 and
// lexicon files built from scratch by rebuild_segment_sidecars on a pool of
// NYVALO_INGEST_THREADS = 1, 2 and 8 threads. One build per argument; the wall time is the figure
// (speed-up = time at 1 thread / time at n).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bm25_corpus.h"
#include "engine/index_build/build_status.h"
#include "engine/persist/flush.h"
#include "engine/index_build/segment_rebuild.h"
#include "engine/persist/table_settings.h"

namespace {

using namespace nyvalo;
namespace persist = engine::persist;

constexpr size_t kSegments = 64;
constexpr size_t kUnitRows = 6'250;  // segment i holds (1 + i % 4) units: 1M rows in all
constexpr const char* kTable = "bench";

struct Fixture {
  std::filesystem::path root;

  Fixture() {
    const auto start = std::chrono::steady_clock::now();
    root = std::filesystem::temp_directory_path() / ("nyvalo_bench_segbuild_" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    if (!persist::ensure_table_on_disk(root, kTable) || !persist::mark_table_segment_only(root, kTable)) std::abort();
    bench::ZipfCorpus corpus(bench::kCorpusVocabulary, bench::kCorpusZipfExponent, bench::kCorpusSeed);
    uint64_t id = 0;
    for (size_t s = 0; s < kSegments; ++s) {
      std::vector<storage::columnar::ColumnarDoc> rows((1 + s % 4) * kUnitRows);
      const uint64_t first = id;
      for (auto& row : rows) {
        row.id = id++;
        corpus.document(row.text);
        row.metadata.emplace("source", "bench-" + std::to_string(row.id % 97));
      }
      if (!persist::flush_batch_with_opts(root, kTable, std::move(rows), first, index::IngestFlags::all())) std::abort();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "table: %llu docs in %zu segments, written in %.1f s\n", static_cast<unsigned long long>(id),
                 kSegments, seconds);
  }
  ~Fixture() { std::filesystem::remove_all(root); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_SegmentIndexBuild(benchmark::State& state) {
  const Fixture& f = fixture();
  const std::string threads = std::to_string(state.range(0));
  ::setenv("NYVALO_INGEST_THREADS", threads.c_str(), 1);
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(f.root / kTable / "indexes");
    state.ResumeTiming();
    persist::SegmentRebuildOptions options;
    options.vectors = false;
    if (!persist::rebuild_segment_sidecars(f.root, kTable, options)) std::abort();
  }
  ::unsetenv("NYVALO_INGEST_THREADS");
}
BENCHMARK(BM_SegmentIndexBuild)->Arg(1)->Arg(2)->Arg(8)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
