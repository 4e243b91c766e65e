// SELECT execution over a 1M-row table: a filtered, ordered scan page
// (SELECT id, title FROM t WHERE price > 50 ORDER BY year LIMIT 20), with the rows held in memory
// and with the rows kept in Parquet segments only (undeclared and declared columns); plus the same scan without ORDER BY (bounded
// page) and a plain LIMIT. Rows per second count the table's rows scanned per statement.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/text_format.h"
#include "engine/dag_runner.h"
#include "engine/persist/table_settings.h"
#include "engine/sql_exec/select.h"
#include "sql/parser.h"

namespace {

using namespace nyvalo;

constexpr uint64_t kRows = 1'000'000;
constexpr uint64_t kBatch = 100'000;

index::IngestDoc row_doc(uint64_t i) {
  index::IngestDoc doc;
  doc.text = base::format_text("document {}", i);
  doc.metadata["title"] = base::format_text("title {}", i);
  doc.metadata["price"] = std::to_string((i * 7919) % 100);
  doc.metadata["year"] = std::to_string(1950 + (i * 31) % 75);
  return doc;
}

engine::DagRunner& memory_engine() {
  static std::unique_ptr<engine::DagRunner> runner = [] {
    auto r = engine::DagRunner::create();
    for (uint64_t i = 0; i < kRows; ++i) r->corpus().insert_stored("t", i, row_doc(i), 4);
    return r;
  }();
  return *runner;
}

// The database folders of the segment tables, removed at exit (after the engines on them closed:
// this object is built before them, so it is destroyed after them).
struct BenchRoots {
  std::vector<std::filesystem::path> paths;
  ~BenchRoots() {
    std::error_code ignored;
    for (const auto& path : paths) std::filesystem::remove_all(path, ignored);
  }
} bench_roots;

// A table written in bulk-ingest mode: its rows live only in its segments; with `typed`, price and
// year are declared int and title text, so the segments hold them as typed columns.
std::unique_ptr<engine::DagRunner> build_segment_engine(bool typed) {
  const auto root = std::filesystem::temp_directory_path() /
                    base::format_text("nyvalo_bench_sql_{}_{}", ::getpid(), typed ? "typed" : "plain");
  std::filesystem::remove_all(root);
  bench_roots.paths.push_back(root);
  auto opened = engine::DagRunner::open_with_reload(root, false);
  if (!opened) return nullptr;
  auto r = std::move(*opened);
  if (typed) {
    const auto spec = [](const char* type) { return core::ColumnTypeSpec::parse(type); };
    if (!engine::persist::ensure_table_on_disk(root, "t")) return nullptr;
    if (!engine::persist::set_table_column_types(root, "t",
                                                 {{"price", spec("INT")}, {"year", spec("INT")}, {"title", spec("TEXT")}})) {
      return nullptr;
    }
  }
  if (!r->begin_bulk_ingest("t")) return nullptr;
  for (uint64_t start = 0; start < kRows; start += kBatch) {
    std::vector<index::IngestDoc> docs;
    docs.reserve(kBatch);
    for (uint64_t i = start; i < start + kBatch; ++i) docs.push_back(row_doc(i));
    if (!r->add_documents("t", std::move(docs))) return nullptr;
  }
  return r;
}

engine::DagRunner* segment_engine() {
  static std::unique_ptr<engine::DagRunner> runner = build_segment_engine(false);
  return runner.get();
}

engine::DagRunner* typed_segment_engine() {
  static std::unique_ptr<engine::DagRunner> runner = build_segment_engine(true);
  return runner.get();
}

sql::SelectStmt select_of(std::string_view text) {
  auto parsed = sql::parser::parse(text);
  return std::get<sql::SelectStmt>(parsed->front().node);
}

void run(benchmark::State& state, engine::DagRunner* runner, std::string_view sql) {
  if (runner == nullptr) {
    state.SkipWithError("could not build the table");
    return;
  }
  const sql::SelectStmt stmt = select_of(sql);
  for (auto _ : state) {
    auto result = engine::sql_exec::run_select(*runner, stmt);
    if (!result) {
      state.SkipWithError(result.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
}

constexpr std::string_view kOrdered = "SELECT id, title FROM t WHERE price > 50 ORDER BY year LIMIT 20";
constexpr std::string_view kUnordered = "SELECT id, title FROM t WHERE price > 50 LIMIT 20";
constexpr std::string_view kPlain = "SELECT id, title FROM t LIMIT 20";

void BM_ScanOrderedMemory(benchmark::State& state) { run(state, &memory_engine(), kOrdered); }
void BM_ScanOrderedSegments(benchmark::State& state) { run(state, segment_engine(), kOrdered); }
void BM_ScanOrderedTypedSegments(benchmark::State& state) { run(state, typed_segment_engine(), kOrdered); }
void BM_ScanFilteredMemory(benchmark::State& state) { run(state, &memory_engine(), kUnordered); }
void BM_ScanFilteredSegments(benchmark::State& state) { run(state, segment_engine(), kUnordered); }
void BM_ScanPlainMemory(benchmark::State& state) { run(state, &memory_engine(), kPlain); }

BENCHMARK(BM_ScanOrderedMemory)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ScanOrderedSegments)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ScanOrderedTypedSegments)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ScanFilteredMemory)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ScanFilteredSegments)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ScanPlainMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
