// Compaction merges. NYVALO_BENCH_DOCS rows (default 1,000,000: about 300 bytes of text, five
// metadata fields and a 384-dimensional vector each) in 4 members, merged by id against rewriting
// the same rows with the Parquet library directly; and a FULL compaction of 200 members whose ids
// interleave, with the peak memory and open files it needed. Files live beside the program.
#include <arrow/api.h>
#include <arrow/io/file.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/text_format.h"
#include "segment_docs.h"
#include "storage/columnar/writer.h"
#include "storage/compaction.h"
#include "storage/compaction_merge.h"
#include "storage/manifest.h"

namespace {

using namespace nyvalo::storage;
using columnar::ColumnarDoc;

// Row count for the four-member merge, with a default of 1,000,000.
size_t doc_count() { return nyvalo::bench::segment_doc_count(1000000); }

const std::filesystem::path& bench_dir() {
  static const std::filesystem::path dir = [] {
    // The scratch folder sits beside the executable, found through /proc/self/exe. It is emptied
    // on first use, so files left by an earlier run are never reused.
    auto d = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "scratch_compaction";
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

// The four members: consecutive id ranges, as flushes write them.
const std::vector<std::filesystem::path>& four_members() {
  static const std::vector<std::filesystem::path> paths = [] {
    std::vector<std::filesystem::path> out;
    // Each member holds doc_count / 4 consecutive ids. With 1,000,000 rows, member 2 holds 500,000
    // to 749,999.
    const size_t per = doc_count() / 4;
    for (size_t m = 0; m < 4; ++m) {
      std::vector<uint64_t> ids(per);
      for (size_t i = 0; i < per; ++i) ids[i] = m * per + i;
      out.push_back(bench_dir() / nyvalo::base::format_text("member{}.parquet", m));
      auto st = columnar::writer::write_segment(out.back(), nyvalo::bench::segment_docs_for_ids(ids, nyvalo::bench::kSegmentDocDim), false, {});
      if (!st) std::abort();
    }
    return out;
  }();
  return paths;
}

// arg: deleted ids per thousand rows.
void BM_MergeFourMembers(benchmark::State& state) {
  const auto& paths = four_members();
  std::vector<uint64_t> deleted;
  // The step is 1000 / range(0), so an argument of 10 deletes ids 0, 100, 200 and so on, which is
  // 10 per thousand rows. An argument of 0 skips the loop and leaves the set empty.
  if (state.range(0) > 0) {
    for (uint64_t id = 0; id < doc_count(); id += 1000 / static_cast<uint64_t>(state.range(0))) deleted.push_back(id);
  }
  const IdSet set(deleted);
  const auto schema = columnar::schema::doc_schema();
  for (auto _ : state) {
    auto merged = compaction::merge_segments_streaming(paths, bench_dir() / "merged.parquet", schema, set, 65536,
                                                       std::nullopt);
    if (!merged) state.SkipWithError(merged.error().message.c_str());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(doc_count()));
}

// The same rows read member by member and written to one file by the Parquet library, no merge.
void BM_ParquetLibraryRewrite(benchmark::State& state) {
  const auto& paths = four_members();
  const auto schema = columnar::schema::doc_schema();
  for (auto _ : state) {
    auto sink = arrow::io::FileOutputStream::Open((bench_dir() / "rewritten.parquet").string()).ValueOrDie();
    // store_schema keeps the Arrow schema in the file's metadata.
    auto props = parquet::ArrowWriterProperties::Builder().store_schema()->build();
    auto writer = parquet::arrow::FileWriter::Open(*schema, arrow::default_memory_pool(), sink,
                                                   parquet::default_writer_properties(), props)
                      .ValueOrDie();
    for (const auto& path : paths) {
      auto file = arrow::io::ReadableFile::Open(path.string()).ValueOrDie();
      parquet::arrow::FileReaderBuilder builder;
      if (!builder.Open(file).ok()) state.SkipWithError("open failed");
      // The false turns off the reader's threaded column decoding, and batches are 65536 rows
      // each.
      parquet::ArrowReaderProperties properties(false);
      properties.set_batch_size(65536);
      auto reader = builder.properties(properties)->Build().ValueOrDie();
      auto batches = reader->GetRecordBatchReader().ValueOrDie();
      std::shared_ptr<arrow::RecordBatch> batch;
      // Copies the batches straight to the writer, with no sorting by id and no filtering.
      while (batches->ReadNext(&batch).ok() && batch) {
        if (!writer->WriteRecordBatch(*batch).ok()) state.SkipWithError("write failed");
      }
    }
    if (!writer->Close().ok() || !sink->Close().ok()) state.SkipWithError("close failed");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(doc_count()));
}

// ---- FULL compaction of 200 members ------------------------------------------------------------

constexpr size_t kMembers = 200;
constexpr size_t kRowsPerMember = 1000;

size_t open_descriptors() {
  size_t n = 0;
  // Counts the entries in /proc/self/fd. The iterator's own descriptor is counted both in the base
  // and in each sample, so it drops out of the difference.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

uint64_t peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The VmHWM line has the form "VmHWM:   <n> kB". strtoull skips the spaces and stops at " kB",
    // so the result is in KiB. If the line is absent, the function returns 0.
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

uint64_t rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// Table "full" with 200 members whose ids interleave completely (member m holds m, m + 200, ...),
// or hold consecutive ranges.
void write_full_table(const std::filesystem::path& root, bool interleaved) {
  std::filesystem::remove_all(root / "full");
  TableManifestFile manifest;
  for (size_t m = 0; m < kMembers; ++m) {
    std::vector<uint64_t> ids(kRowsPerMember);
    // Interleaved: member 3 holds 3, 203, ..., 199803. Consecutive: member 3 holds 3000 to 3999.
    for (size_t i = 0; i < kRowsPerMember; ++i) ids[i] = interleaved ? m + kMembers * i : m * kRowsPerMember + i;
    // Files are numbered from 1 with five digits, so m = 0 gives seg_00001.parquet.
    const std::string name = nyvalo::base::format_text("seg_{:05}.parquet", m + 1);
    auto st = columnar::writer::write_segment(TableManifestFile::segments_dir(root, "full") / name, nyvalo::bench::segment_docs_for_ids(ids, nyvalo::bench::kSegmentDocDim),
                                              false, {});
    if (!st) std::abort();
    SegmentMeta meta;
    meta.file = name;
    meta.min_id = ids.front();
    // ids is ascending in both layouts, so its front and back give the member's bounds.
    meta.max_id = ids.back();
    meta.row_count = ids.size();
    manifest.push_segment_meta(meta);
  }
  if (!manifest.save(TableManifestFile::path_for_table(root, "full"))) std::abort();
}

// args: rows per read batch; 1 when the members' ids interleave, 0 for consecutive ranges.
void BM_FullCompaction200Members(benchmark::State& state) {
  const auto root = bench_dir();
  CompactPolicy policy;
  policy.batch_size = static_cast<uint64_t>(state.range(0));
  size_t max_fds = 0;
  uint64_t peak_delta = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The table is rewritten from scratch in every iteration, outside the timed region, so each
    // run starts from the same 200 members.
    write_full_table(root, state.range(1) != 0);
    const size_t base_fds = open_descriptors();
    // Reset the peak resident size to the current one.
    std::ofstream("/proc/self/clear_refs") << "5";
    const uint64_t base_rss = rss_kib();
    std::atomic<bool> done{false};
    std::atomic<size_t> fds{0};
    // Samples the descriptor count every 200 µs while compaction runs, so a peak shorter than one
    // interval can be missed.
    std::thread sampler([&] {
      while (!done.load()) {
        fds = std::max(fds.load(), open_descriptors());
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    state.ResumeTiming();
    auto report = compaction::compact_table_segments(root, "full", policy, CompactMode::Full);
    state.PauseTiming();
    done = true;
    sampler.join();
    // A FULL compaction of one table here counts as a success only when it reports exactly one
    // merge.
    if (!report || report->merges != 1) state.SkipWithError("compaction failed");
    max_fds = std::max(max_fds, fds.load() - base_fds);
    // VmHWM was reset just before the run, so this difference is the peak memory the compaction
    // added in KiB. The counter converts it to MiB.
    peak_delta = std::max(peak_delta, peak_rss_kib() - base_rss);
    state.ResumeTiming();
  }
  state.counters["peak_rss_delta_MiB"] = static_cast<double>(peak_delta) / 1024.0;
  state.counters["max_extra_open_files"] = static_cast<double>(max_fds);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kMembers * kRowsPerMember));
}

BENCHMARK(BM_MergeFourMembers)->Arg(0)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_ParquetLibraryRewrite)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
// Each argument pair is a read batch size and a layout flag, giving both batch sizes for
// interleaved and for consecutive members.
BENCHMARK(BM_FullCompaction200Members)->Args({256, 1})->Args({65536, 1})->Args({256, 0})->Args({65536, 0})->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
