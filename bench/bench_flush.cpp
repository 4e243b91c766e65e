// Flushes, loads and Arrow conversion of table persistence.
//   BM_FlushBulk / BM_ParquetLibraryWrite: one segment of NYVALO_BENCH_DOCS documents (default
//     100,000; the segment benchmark's documents: about 300 bytes of text, five metadata fields and
//     a 384-dimensional vector) written with every bulk flag, against the Parquet library writing
//     the same rows from Arrow data.
//   BM_FlushFull: the same flush outside bulk ingest (BM25, raw and 8-bit vector files built beside
//     the Parquet write, segment and log synced, checkpoint).
//   BM_LoadTable: load_all of a table of NYVALO_BENCH_LOAD_ROWS rows (default 200,000, 32-dim
//     vectors) in 10 segments whose index files all exist.
//   BM_ArrowConversion: record_batch_to_columnar of a batch of the flush documents (rows/s).
#include <arrow/api.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "engine/persist/arrow_batch.h"
#include "engine/persist/flush.h"
#include "engine/persist/load.h"
#include "storage/columnar/metadata_codec.h"
#include "parquet_baseline.h"
#include "segment_docs.h"
#include "storage/columnar/typed_schema.h"

namespace {

using namespace nyvalo;
using storage::columnar::ColumnarDoc;

// Reads the variable as a base-10 count and falls back only when it is unset; a set but
// non-numeric value parses to 0, so NYVALO_BENCH_LOAD_ROWS=abc loads an empty table.
size_t env_count(const char* name, size_t fallback) {
  const char* env = std::getenv(name);
  return env ? std::strtoull(env, nullptr, 10) : fallback;
}

// The static lambda runs on the first call only, so leftovers of an earlier run are deleted once
// and every benchmark then shares one fresh folder, each under its own subfolder.
const std::filesystem::path& bench_dir() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / "nyvalo_bench_flush";
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

// Built once and shared by the flush, Parquet-library and Arrow benchmarks, so all of them measure
// the same rows.
const std::vector<ColumnarDoc>& flush_docs() {
  static const std::vector<ColumnarDoc> docs = bench::segment_docs(bench::segment_doc_count(100000), bench::kSegmentDocDim, 0);
  return docs;
}

// The flush takes a non-const span and may change the documents, so each iteration flushes a fresh
// copy of the shared set. The copy and the folder removal happen while timing is paused.
void run_flush(benchmark::State& state, index::IngestFlags flags) {
  const auto& docs = flush_docs();
  const auto root = bench_dir() / "flush";
  std::vector<ColumnarDoc> copy;
  for (auto _ : state) {
    state.PauseTiming();
    // Without this, each iteration would add a segment to the previous run's table instead of
    // writing into an empty folder.
    std::filesystem::remove_all(root);
    copy = docs;
    state.ResumeTiming();
    auto name = engine::persist::flush_batch_with_opts(root, "t", std::span<ColumnarDoc>(copy), 0, flags);
    // After SkipWithError, the benchmark loop ends at its next check.
    if (!name) state.SkipWithError(name.error().message.c_str());
  }
  // For example, 3 iterations of 100,000 documents report 300,000 items, shown as a rate per
  // second of real time.
  state.SetItemsProcessed(state.iterations() * docs.size());
}

void BM_FlushBulk(benchmark::State& state) { run_flush(state, index::IngestFlags::all()); }
// Empty flags mean no bulk shortcut, so this path also builds the index files, syncs and
// checkpoints.
void BM_FlushFull(benchmark::State& state) { run_flush(state, {}); }

// The schema, batches and table are built before the timed loop, so only the library's write of
// the same rows is measured.
void BM_ParquetLibraryWrite(benchmark::State& state) {
  auto schema = storage::columnar::typed_schema::table_doc_schema({});
  auto batches = storage::columnar::metadata_codec::docs_to_batches(schema, {}, flush_docs());
  const auto table = arrow::Table::FromRecordBatches(schema, *batches).ValueOrDie();
  const auto path = bench_dir() / "library.parquet";
  bench::run_parquet_library_write(state, *table, path);
}

void BM_LoadTable(benchmark::State& state) {
  const size_t rows = env_count("NYVALO_BENCH_LOAD_ROWS", 200000);
  const auto root = bench_dir() / "load";
  constexpr size_t kSegments = 10;
  {
    std::filesystem::remove_all(root);
    // The division rounds up so the segments cover every row. For example, 200,000 rows give
    // 20,000 per segment, while 25 rows give per = 3: the loop makes 9 segments, and the last
    // holds min(3, 25 - 24) = 1 row.
    const size_t per = (rows + kSegments - 1) / kSegments;
    for (size_t s = 0; s * per < rows; ++s) {
      // Each segment's documents and its flush both start at s * per, so the segments' rows follow
      // on without overlap.
      auto name = engine::persist::flush_batch_with_opts(root, "t", bench::segment_docs(std::min(per, rows - s * per), 32, s * per),
                                                         s * per, {});
      if (!name) state.SkipWithError(name.error().message.c_str());
    }
    // Because this load runs before the timed loop, every timed load finds those files already
    // present.
    index::CorpusStore first;  // writes the table-level files a first open rebuilds
    if (!engine::persist::load_all(root, first, nullptr)) state.SkipWithError("first load failed");
  }
  for (auto _ : state) {
    index::CorpusStore corpus;
    auto loaded = engine::persist::load_all(root, corpus, nullptr);
    // A load that succeeds but returns a row count other than rows also skips the benchmark.
    if (!loaded || *loaded != rows) state.SkipWithError("load failed");
    state.PauseTiming();
    // Freeing the loaded corpus happens with timing paused, so the figure covers loading only.
    corpus = {};
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * rows);
}

// The category and year columns use at(), which throws if a flush document lacks either key. The
// year column uses stoll, which throws on a non-numeric year.
std::shared_ptr<arrow::RecordBatch> arrow_flush_batch() {
  const auto& docs = flush_docs();
  arrow::StringBuilder text;
  arrow::UInt64Builder ids;
  arrow::StringBuilder category;
  arrow::Int64Builder year;
  arrow::ListBuilder embedding(arrow::default_memory_pool(), std::make_shared<arrow::FloatBuilder>());
  // Each embedding.Append() below opens a new list, and the floats appended to this child builder
  // after it fill that list.
  auto& values = static_cast<arrow::FloatBuilder&>(*embedding.value_builder());
  for (const ColumnarDoc& d : docs) {
    (void)text.Append(d.text);
    (void)ids.Append(d.id);
    (void)category.Append(d.metadata.at("category"));
    (void)year.Append(std::stoll(d.metadata.at("year")));
    (void)embedding.Append();
    (void)values.AppendValues(d.embedding->data(), static_cast<int64_t>(d.embedding->size()));
  }
  auto schema = arrow::schema({arrow::field("text", arrow::utf8()), arrow::field("id", arrow::uint64()),
                               arrow::field("category", arrow::utf8()), arrow::field("year", arrow::int64()),
                               arrow::field("embedding", arrow::list(arrow::float32()))});
  return arrow::RecordBatch::Make(schema, static_cast<int64_t>(docs.size()),
                                  {text.Finish().ValueOrDie(), ids.Finish().ValueOrDie(),
                                   category.Finish().ValueOrDie(), year.Finish().ValueOrDie(),
                                   embedding.Finish().ValueOrDie()});
}

void BM_ArrowConversion(benchmark::State& state) {
  const auto batch = arrow_flush_batch();
  for (auto _ : state) {
    auto docs = engine::arrow_batch::record_batch_to_columnar(*batch, 0);
    if (!docs) state.SkipWithError(docs.error().message.c_str());
    benchmark::DoNotOptimize(docs->data());
  }
  state.SetItemsProcessed(state.iterations() * batch->num_rows());
}

// Real time is measured because much of each flush, and of the load, is file I/O rather than CPU
// time on the benchmark thread.
BENCHMARK(BM_FlushBulk)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ParquetLibraryWrite)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_FlushFull)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_LoadTable)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_ArrowConversion)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
