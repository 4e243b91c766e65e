// Ingest through the engine handle.
// - BM_AddDocuments/<batch>/<disk>: NYVALO_BENCH_INGEST_DOCS documents (default 100,000; 300-byte
//   texts, 384-d vectors, 3 metadata fields) through add_documents in batches of <batch>, on an
//   in-memory engine (disk 0: in-memory indexing only) or on a database folder (disk 1: indexing
//   and flush). Counters: docs/s, and the mean time of one batch over the first and the last tenth
//   of the batches (the cost of a batch must not grow with the table).
// - BM_BulkIngest/<compact>: NYVALO_BENCH_BULK_ROWS rows (default 1,000,000) in Arrow record
//   batches of 65,536 rows through ingest_record_batch, then finish_bulk_ingest with or without
//   compaction, timed apart.
// - BM_QueryableChecks: ensure_table_queryable, segment_parallelism and segment_worker_count on a
//   table of 64 segments.
// Folders live beside the program.
#include <arrow/api.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/dag_runner.h"

namespace {

using nyvalo::engine::DagRunner;
using nyvalo::index::IngestDoc;
using Clock = std::chrono::steady_clock;

const std::filesystem::path& bench_root() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "scratch_ingest";
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

size_t env_count(const char* name, size_t fallback) {
  const char* env = std::getenv(name);
  return env ? std::strtoull(env, nullptr, 10) : fallback;
}

constexpr size_t kDim = 384;
constexpr size_t kTextBytes = 300;

// A letter followed by the decimal number.
std::string tagged(char letter, uint64_t n) {
  std::string out(1, letter);
  out.append(std::to_string(n));
  return out;
}

// Words drawn from a vocabulary of 5,000, so the BM25 index sees a realistic spread of terms.
std::string text_of(std::mt19937_64& rng) {
  std::string text;
  while (text.size() < kTextBytes) {
    text.append(tagged('w', rng() % 5000));
    text.push_back(' ');
  }
  text.resize(kTextBytes);
  return text;
}

std::vector<IngestDoc> make_docs(size_t count, std::mt19937_64& rng) {
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<IngestDoc> docs(count);
  for (IngestDoc& doc : docs) {
    doc.text = text_of(rng);
    doc.metadata["category"] = tagged('c', rng() % 20);
    doc.metadata["year"] = std::to_string(1990 + rng() % 35);
    doc.metadata["source"] = tagged('s', rng() % 100);
    std::vector<float> v(kDim);
    for (float& x : v) x = unit(rng);
    doc.vector = std::move(v);
  }
  return docs;
}

void BM_AddDocuments(benchmark::State& state) {
  const size_t batch = static_cast<size_t>(state.range(0));
  const bool disk = state.range(1) != 0;
  const size_t total = env_count("NYVALO_BENCH_INGEST_DOCS", 100000);
  const size_t batches = std::max<size_t>(total / batch, 1);
  const size_t tenth = std::max<size_t>(batches / 10, 1);
  for (auto _ : state) {
    state.PauseTiming();
    const auto dir = bench_root() / ("add_" + std::to_string(batch) + (disk ? "_disk" : "_mem"));
    std::filesystem::remove_all(dir);
    std::unique_ptr<DagRunner> engine = disk ? std::move(*DagRunner::open_with_reload(dir, true)) : DagRunner::create();
    std::mt19937_64 rng(7);
    double seconds = 0, first_tenth = 0, last_tenth = 0;
    for (size_t b = 0; b < batches; ++b) {
      std::vector<IngestDoc> docs = make_docs(batch, rng);
      const auto start = Clock::now();
      state.ResumeTiming();
      auto added = engine->add_documents("t", std::move(docs));
      state.PauseTiming();
      const double took = std::chrono::duration<double>(Clock::now() - start).count();
      if (!added) {
        state.SkipWithError(added.error().message.c_str());
        return;
      }
      seconds += took;
      if (b < tenth) first_tenth += took;
      if (b >= batches - tenth) last_tenth += took;
    }
    state.counters["docs_per_s"] = static_cast<double>(batches * batch) / seconds;
    state.counters["first_tenth_ms_per_batch"] = first_tenth * 1000 / static_cast<double>(tenth);
    state.counters["last_tenth_ms_per_batch"] = last_tenth * 1000 / static_cast<double>(tenth);
    engine.reset();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AddDocuments)
    ->Args({100, 0})
    ->Args({100, 1})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

std::shared_ptr<arrow::RecordBatch> arrow_rows(size_t rows, std::mt19937_64& rng) {
  arrow::StringBuilder text, category, year, source;
  for (size_t r = 0; r < rows; ++r) {
    (void)text.Append(text_of(rng));
    (void)category.Append(tagged('c', rng() % 20));
    (void)year.Append(std::to_string(1990 + rng() % 35));
    (void)source.Append(tagged('s', rng() % 100));
  }
  auto schema = arrow::schema({arrow::field("text", arrow::utf8()), arrow::field("category", arrow::utf8()),
                               arrow::field("year", arrow::utf8()), arrow::field("source", arrow::utf8())});
  return arrow::RecordBatch::Make(schema, static_cast<int64_t>(rows),
                                  {text.Finish().ValueOrDie(), category.Finish().ValueOrDie(),
                                   year.Finish().ValueOrDie(), source.Finish().ValueOrDie()});
}

void BM_BulkIngest(benchmark::State& state) {
  const bool compact = state.range(0) != 0;
  const size_t total = env_count("NYVALO_BENCH_BULK_ROWS", 1000000);
  constexpr size_t kBatchRows = 65536;
  std::mt19937_64 rng(11);
  // A handful of distinct batches, reused: building the rows is not what is measured.
  std::vector<std::shared_ptr<arrow::RecordBatch>> prepared;
  for (int i = 0; i < 4; ++i) prepared.push_back(arrow_rows(kBatchRows, rng));
  for (auto _ : state) {
    const auto dir = bench_root() / (compact ? "bulk_compact" : "bulk");
    std::filesystem::remove_all(dir);
    auto engine = std::move(*DagRunner::open_with_reload(dir, true));
    (void)engine->begin_bulk_ingest("t");
    const auto start = Clock::now();
    size_t written = 0;
    for (size_t i = 0; written < total; ++i) {
      auto rows = engine->ingest_record_batch("t", *prepared[i % prepared.size()]);
      if (!rows) {
        state.SkipWithError(rows.error().message.c_str());
        return;
      }
      written += *rows;
    }
    const auto ingested = Clock::now();
    auto finished = engine->finish_bulk_ingest("t", compact);
    if (!finished) {
      state.SkipWithError(finished.error().message.c_str());
      return;
    }
    const auto end = Clock::now();
    const double ingest_s = std::chrono::duration<double>(ingested - start).count();
    state.counters["rows_per_s"] = static_cast<double>(written) / ingest_s;
    state.counters["ingest_s"] = ingest_s;
    state.counters["finish_s"] = std::chrono::duration<double>(end - ingested).count();
    engine.reset();
    std::filesystem::remove_all(dir);
  }
}
BENCHMARK(BM_BulkIngest)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

void BM_QueryableChecks(benchmark::State& state) {
  const auto dir = bench_root() / "checks";
  std::filesystem::remove_all(dir);
  auto engine = std::move(*DagRunner::open_with_reload(dir, true));
  std::mt19937_64 rng(3);
  (void)engine->begin_bulk_ingest("t");
  for (int i = 0; i < 64; ++i) (void)engine->ingest_record_batch("t", *arrow_rows(10, rng));
  (void)engine->finish_bulk_ingest("t", false);
  for (auto _ : state) {
    benchmark::DoNotOptimize(engine->ensure_table_queryable("t"));
    benchmark::DoNotOptimize(engine->segment_parallelism("t"));
    benchmark::DoNotOptimize(engine->segment_worker_count("t"));
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_QueryableChecks)->Unit(benchmark::kMicrosecond);

}  // namespace
