// Segment write and read against the Parquet library writing and reading the same Arrow data.
// NYVALO_BENCH_DOCS sets the document count (default 1,000,000: about 300 bytes of text, five
// metadata fields and a 384-dimensional vector each).
#include <arrow/api.h>
#include <arrow/io/file.h>
#include <benchmark/benchmark.h>
#include <parquet/arrow/reader.h>

#include <cstdlib>
#include <filesystem>

#include "parquet_baseline.h"
#include "segment_docs.h"
#include "storage/columnar/metadata_codec.h"
#include "storage/columnar/reader.h"
#include "storage/columnar/scan.h"
#include "storage/columnar/writer.h"

namespace {

using namespace nyvalo::storage::columnar;

size_t doc_count() { return nyvalo::bench::segment_doc_count(1000000); }

// The folder has a fixed name and is not removed. Each run overwrites the same files in it.
const std::filesystem::path& bench_dir() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / "nyvalo_bench_segment";
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

// The corpus is built once and shared by every benchmark, which keeps generation time out of all
// the timings.
const std::vector<ColumnarDoc>& corpus() {
  static const std::vector<ColumnarDoc> docs = nyvalo::bench::segment_docs(doc_count(), nyvalo::bench::kSegmentDocDim, 0);
  return docs;
}

// Column types of the typed variant: two of the five metadata fields get native columns.
const ColumnTypes& typed_columns() {
  static const ColumnTypes types = {{"year", nyvalo::core::ColumnTypeSpec{nyvalo::core::ColumnType::Int, {}}},
                                    {"price", nyvalo::core::ColumnTypeSpec{nyvalo::core::ColumnType::Float, {}}}};
  return types;
}

// arg 0: legacy layout; arg 1: typed layout.
std::span<const ColumnTypeEntry> layout(const benchmark::State& state) {
  // An empty span selects the legacy layout, where no metadata field gets a native column.
  return state.range(0) ? std::span<const ColumnTypeEntry>(typed_columns()) : std::span<const ColumnTypeEntry>();
}

// The same rows as Arrow data in the layout, for the library baseline.
std::shared_ptr<arrow::Table> corpus_table(std::span<const ColumnTypeEntry> types) {
  // The docs are converted through the same schema and codec as write_segment uses, so the library
  // writes the same columns as the segment writer.
  auto schema = typed_schema::table_doc_schema(types);
  auto batches = metadata_codec::docs_to_batches(schema, types, corpus());
  return arrow::Table::FromRecordBatches(schema, *batches).ValueOrDie();
}

void BM_SegmentWrite(benchmark::State& state) {
  const auto& docs = corpus();
  // Every iteration writes over the same file.
  const auto path = bench_dir() / "ours.parquet";
  for (auto _ : state) {
    auto status = writer::write_segment_with_compression(path, docs, std::nullopt, layout(state));
    if (!status) state.SkipWithError(status.error().message.c_str());
  }
  // Items are counted as documents written, which makes items per second comparable with the
  // library write.
  state.SetItemsProcessed(state.iterations() * docs.size());
}

void BM_ParquetLibraryWrite(benchmark::State& state) {
  // The conversion to an Arrow table is done before the timed run, so only the library's write is
  // measured.
  const auto table = corpus_table(layout(state));
  const auto path = bench_dir() / "library.parquet";
  nyvalo::bench::run_parquet_library_write(state, *table, path);
}

// The file the read benchmarks use: read.parquet (legacy) or read_typed.parquet.
std::filesystem::path read_file(bool typed) {
  const auto path = bench_dir() / (typed ? "read_typed.parquet" : "read.parquet");
  // The flags are indexed by layout, with false as 0 and true as 1. Each file is written lazily,
  // once per process. If a write fails, the flag stays false and the next call tries again.
  static bool written[2] = {false, false};
  if (!written[typed]) {
    written[typed] = static_cast<bool>(
        writer::write_segment(path, corpus(), false, typed ? std::span<const ColumnTypeEntry>(typed_columns())
                                                            : std::span<const ColumnTypeEntry>()));
  }
  return path;
}

void BM_SegmentRead(benchmark::State& state) {
  const auto path = read_file(state.range(0) != 0);
  for (auto _ : state) {
    // Each iteration reads every document of the file in full.
    auto docs = reader::read_segment(path);
    if (!docs) state.SkipWithError(docs.error().message.c_str());
    benchmark::DoNotOptimize(docs->data());
  }
  state.SetItemsProcessed(state.iterations() * doc_count());
}

// args: layout; 0 for the library's default reader (one thread), 1 for its threaded reader.
void BM_ParquetLibraryRead(benchmark::State& state) {
  const auto path = read_file(state.range(0) != 0);
  for (auto _ : state) {
    // The file is reopened in each iteration, so opening it and parsing its footer are part of the
    // time.
    auto file = arrow::io::ReadableFile::Open(path.string()).ValueOrDie();
    parquet::arrow::FileReaderBuilder builder;
    if (!builder.Open(file).ok()) state.SkipWithError("open failed");
    // The bool given to ArrowReaderProperties turns on the library's threaded column reading, and
    // the second argument chooses it.
    parquet::ArrowReaderProperties properties(state.range(1) != 0);
    auto reader = builder.properties(properties)->Build().ValueOrDie();
    auto table = reader->ReadTable().ValueOrDie();
    benchmark::DoNotOptimize(table.get());
  }
  state.SetItemsProcessed(state.iterations() * doc_count());
}

void BM_SegmentScanIdMetadata(benchmark::State& state) {
  // This benchmark reads only the legacy layout file.
  const auto path = read_file(false);
  for (auto _ : state) {
    size_t rows = 0;
    auto status = reader::scan_segment_id_metadata(path, {},
                                                   [&](uint64_t, const MetadataMap&) { ++rows; });
    if (!status) state.SkipWithError(status.error().message.c_str());
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * doc_count());
}

void BM_SegmentMatchingIds(benchmark::State& state) {
  const auto path = read_file(false);
  // 100 wanted ids from the last 10,000 rows, without bounds: the general path.
  std::unordered_set<uint64_t> wanted;
  // For the default of 1,000,000 docs, the wanted ids run 999,999, 999,899, ... down to 990,099.
  // All 100 are distinct.
  for (uint64_t i = 0; i < 100; ++i) wanted.insert(doc_count() - 1 - i * 100);
  for (auto _ : state) {
    auto docs = reader::read_segment_matching_ids(path, wanted, std::nullopt);
    // The check requires exactly one row per wanted id. A missed or extra row marks the run with
    // an error.
    if (!docs || docs->size() != wanted.size()) state.SkipWithError("wrong rows");
  }
}

// Two fixed iterations are enough here, since each iteration moves the whole million-document
// file. Argument 0 selects the legacy layout and 1 the typed layout.
BENCHMARK(BM_SegmentWrite)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_ParquetLibraryWrite)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_SegmentRead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
// Each pair is (layout, threaded reader), which covers all four combinations.
BENCHMARK(BM_ParquetLibraryRead)->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1})->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_SegmentScanIdMetadata)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_SegmentMatchingIds)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
