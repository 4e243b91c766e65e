// The engine's caches: the cost of a hit in each cache with 1 and 8 threads, and the cost of
// mapping a file and opening an NBM3 sidecar (header and dictionary only) for a 1 MiB and a
// 1 GiB file with the same dictionary, with read-ahead advice on and off.
// The segment and index-file caches need the engine's exclusive access: their 8-thread runs
// take one mutex around each lookup, as the engine serialises them.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "index/sparse/bm25.h"
#include "index/sparse/bm25_nbm3.h"
#include "index/sparse/bm25_route.h"
#include "storage/cache.h"
#include "storage/columnar/writer.h"

namespace cache = nyvalo::storage::cache;
namespace sparse = nyvalo::index::sparse;
using nyvalo::Result;

namespace {

std::filesystem::path bench_dir() {
  static const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("nyvalo_bench_cache_" + std::to_string(::getpid()));
  return dir;
}

// "w<n>", the benchmark vocabulary's words.
std::string word(uint64_t n) {
  std::string text = "w";
  text += std::to_string(n);
  return text;
}

// A sidecar of 2000 documents over a 500-word vocabulary.
void write_sidecar(const std::filesystem::path& path) {
  sparse::Bm25Builder builder;
  for (uint64_t d = 0; d < 2000; ++d) {
    std::string text;
    for (uint64_t w = 0; w < 12; ++w) {
      text += word((d * 31 + w * 17) % 500);
      text += ' ';
    }
    builder.add(d, text);
  }
  if (!sparse::write_nbm3_file(path, std::move(builder).finish())) std::abort();
}

auto loader(const std::filesystem::path& path) {
  return [path]() -> Result<cache::CachedBm25Segment> {
    NYVALO_ASSIGN_OR_RETURN(nyvalo::base::MappedFile file, cache::get_or_mmap(path, nullptr));
    return cache::CachedBm25Segment::from_mmap(std::move(file));
  };
}

// One cache set with one warm entry in each cache, shared by every benchmark thread.
struct WarmCaches {
  cache::StorageCaches caches{32, size_t{1} << 30};
  std::mutex exclusive;
  std::filesystem::path segment = bench_dir() / "t/segments/seg_00000.parquet";
  std::filesystem::path blob = bench_dir() / "t/indexes/graph.bin";
  std::filesystem::path sidecar = bench_dir() / "t/segments/seg_00000.bm25.bin";
  std::filesystem::path route = bench_dir() / "t/indexes/bm25.route.bin";

  WarmCaches() {
    std::vector<nyvalo::storage::columnar::ColumnarDoc> docs;
    for (uint64_t d = 0; d < 100; ++d) docs.push_back({d, "text " + std::to_string(d), {}, std::nullopt});
    std::filesystem::create_directories(segment.parent_path());
    if (!nyvalo::storage::columnar::writer::write_segment(segment, docs, false, {})) std::abort();
    write_sidecar(blob);
    write_sidecar(sidecar);
    std::vector<sparse::RouteTermEntry> rows;
    for (uint64_t w = 0; w < 500; ++w) rows.push_back({word(w), {0, 1}});
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.term < b.term; });
    if (!sparse::write_route_file(route, rows)) std::abort();
    if (!cache::read_segment_cached(segment, &caches) || !cache::get_or_mmap(blob, &caches) ||
        !caches.bm25_segment(sidecar, loader(sidecar)) || !caches.route_map(route)) {
      std::abort();
    }
  }
  ~WarmCaches() { std::filesystem::remove_all(bench_dir()); }
};

WarmCaches& warm() {
  static WarmCaches state;
  return state;
}

// The one stat a hit makes, alone: the floor of every hit below.
void BM_StatOnly(benchmark::State& state) {
  WarmCaches& w = warm();
  for (auto _ : state) benchmark::DoNotOptimize(nyvalo::base::file_identity(w.sidecar.c_str()));
}
BENCHMARK(BM_StatOnly)->Threads(1)->Threads(8)->UseRealTime();

void BM_SegmentCacheHit(benchmark::State& state) {
  WarmCaches& w = warm();
  const std::string key = w.segment.native();
  for (auto _ : state) {
    std::lock_guard lock(w.exclusive);
    benchmark::DoNotOptimize(w.caches.segment_cache.get(key));
  }
}
BENCHMARK(BM_SegmentCacheHit)->Threads(1)->Threads(8)->UseRealTime();

void BM_IndexFileCacheHit(benchmark::State& state) {
  WarmCaches& w = warm();
  for (auto _ : state) {
    std::lock_guard lock(w.exclusive);
    benchmark::DoNotOptimize(cache::get_or_mmap(w.blob, &w.caches));
  }
}
BENCHMARK(BM_IndexFileCacheHit)->Threads(1)->Threads(8)->UseRealTime();

void BM_Bm25CacheHit(benchmark::State& state) {
  WarmCaches& w = warm();
  const auto load = loader(w.sidecar);
  for (auto _ : state) benchmark::DoNotOptimize(w.caches.bm25_segment(w.sidecar, load));
}
BENCHMARK(BM_Bm25CacheHit)->Threads(1)->Threads(8)->UseRealTime();

// The hit and the search after the lock is released.
void BM_Bm25CacheHitAndSearch(benchmark::State& state) {
  WarmCaches& w = warm();
  const auto load = loader(w.sidecar);
  for (auto _ : state) {
    auto segment = w.caches.bm25_segment(w.sidecar, load);
    benchmark::DoNotOptimize((*segment)->search("w7 w42 w311", 10));
  }
}
BENCHMARK(BM_Bm25CacheHitAndSearch)->Threads(1)->Threads(8)->UseRealTime();

void BM_RouteMapHit(benchmark::State& state) {
  WarmCaches& w = warm();
  for (auto _ : state) benchmark::DoNotOptimize(w.caches.route_map(w.route));
}
BENCHMARK(BM_RouteMapHit)->Threads(1)->Threads(8)->UseRealTime();

// A routed lookup over the kept view: a probe of the entry index, no walk from the start.
void BM_RouteMapHitAndLookup(benchmark::State& state) {
  WarmCaches& w = warm();
  const std::vector<std::string> terms = {"w7", "w42", "w311"};
  for (auto _ : state) {
    auto map = w.caches.route_map(w.route);
    benchmark::DoNotOptimize((*map)->view->segments_for_query(terms));
  }
}
BENCHMARK(BM_RouteMapHitAndLookup)->Threads(1)->Threads(8)->UseRealTime();

// Sidecars of one dictionary, padded (sparsely) to 1 MiB and 1 GiB: nothing reads the body.
std::filesystem::path padded_sidecar(int64_t bytes) {
  const std::filesystem::path path = bench_dir() / ("padded_" + std::to_string(bytes) + ".bm25.bin");
  if (!std::filesystem::exists(path)) {
    write_sidecar(path);
    std::filesystem::resize_file(path, static_cast<uintmax_t>(bytes));
  }
  return path;
}

void BM_MapAndOpenSidecar(benchmark::State& state) {
  warm();  // the folder's owner removes it at exit
  const std::filesystem::path path = padded_sidecar(state.range(0));
  for (auto _ : state) {
    auto segment = loader(path)();
    if (!segment) state.SkipWithError(segment.error().message.c_str());
    benchmark::DoNotOptimize(segment);
  }
}
BENCHMARK(BM_MapAndOpenSidecar)->Arg(int64_t{1} << 20)->Arg(int64_t{1} << 30);

// A new map through the index-file cache (the entry is dropped first), with or without advice.
void BM_NewCachedMap(benchmark::State& state) {
  WarmCaches& w = warm();
  const std::filesystem::path path = padded_sidecar(state.range(0));
  w.caches.numa.prefetch = state.range(1) != 0;
  for (auto _ : state) {
    w.caches.invalidate_index_blob(path);
    benchmark::DoNotOptimize(cache::get_or_mmap(path, &w.caches));
  }
  w.caches.invalidate_index_blob(path);
  w.caches.numa.prefetch = true;
}
BENCHMARK(BM_NewCachedMap)->ArgsProduct({{int64_t{1} << 20, int64_t{1} << 30}, {0, 1}});

}  // namespace
