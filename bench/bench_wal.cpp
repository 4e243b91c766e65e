// Write-ahead log appends, one fsync per commit and grouped commits (appends, then one sync of the
// log), and reading a log of NYVALO_BENCH_WAL_RECORDS records (default 1,000,000). Files live
// beside the program (a disk file system, so fsync is real).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/text_format.h"
#include "storage/wal.h"

namespace {

using namespace nyvalo::storage;

// The folder sits next to the executable, found through /proc/self/exe; it is wiped and recreated
// once, on first use, so each run starts with no logs.
const std::filesystem::path& bench_root() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "scratch_wal";
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

size_t record_count() {
  const char* env = std::getenv("NYVALO_BENCH_WAL_RECORDS");
  // Re-read on every call; text without leading digits yields 0 records.
  return env ? std::strtoull(env, nullptr, 10) : 1000000;
}

void BM_WalAppendSyncEach(benchmark::State& state) {
  const std::string table = "sync_each";
  (void)wal::truncate_flushes(bench_root(), table);
  uint64_t id = 0;
  for (auto _ : state) {
    // Ids advance by 100 per append, matching the doc count of 100. This differs from the grouped
    // benchmark only in passing true and in never calling sync_flush_log.
    auto st = wal::append_flush(bench_root(), table, "seg_00001.parquet", id, 100, true);
    if (!st) state.SkipWithError(st.error().message.c_str());
    id += 100;
  }
  state.SetItemsProcessed(state.iterations());
}

// arg: appends per group commit.
void BM_WalAppendGrouped(benchmark::State& state) {
  const std::string table = "grouped";
  (void)wal::truncate_flushes(bench_root(), table);
  // With Arg(100) and 50 iterations this makes 5,000 appends and 50 syncs, and items count
  // appends, not syncs.
  const int64_t group = state.range(0);
  uint64_t id = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < group; ++i) {
      auto st = wal::append_flush(bench_root(), table, "seg_00001.parquet", id, 100, false);
      if (!st) state.SkipWithError(st.error().message.c_str());
      id += 100;
    }
    auto synced = wal::sync_flush_log(bench_root(), table);
    if (!synced) state.SkipWithError(synced.error().message.c_str());
  }
  state.SetItemsProcessed(state.iterations() * group);
}

void BM_WalReadFlushes(benchmark::State& state) {
  const std::string table = "read";
  const auto path = wal::flush_log_path(bench_root(), table);
  std::filesystem::create_directories(path.parent_path());
  {
    // The log is written once, outside timing; {{ and }} emit literal braces. Record 3, for
    // example, names seg_00003.parquet with since_id 300, and segment numbers wrap every 100,000
    // records.
    std::ofstream out(path, std::ios::trunc);
    for (size_t i = 0; i < record_count(); ++i) {
      out << nyvalo::base::format_text(R"({{"segment":"seg_{:05}.parquet","since_id":{},"doc_count":100}})", i % 100000,
                                       i * 100)
          << '\n';
    }
  }
  for (auto _ : state) {
    auto records = wal::read_flushes(bench_root(), table);
    // Comparing the size with record_count checks that every written line came back as a record.
    if (!records || records->size() != record_count()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(records->data());
  }
  state.SetItemsProcessed(state.iterations() * record_count());
}

BENCHMARK(BM_WalAppendSyncEach)->Iterations(500)->UseRealTime();
BENCHMARK(BM_WalAppendGrouped)->Arg(100)->Iterations(50)->UseRealTime();
BENCHMARK(BM_WalReadFlushes)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
