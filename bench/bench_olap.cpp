// The aggregate path over 1M rows of a table with declared columns (category text, price float,
// year int): a filtered COUNT and a GROUP BY with COUNT, SUM and AVG, once over rows held in
// memory as metadata maps and once over typed segment files read by the projected scan.
// NYVALO_BENCH_DIR names the folder of the segment files (kept, for the comparison script
// bench/bench_olap_peer.py); otherwise a temporary folder is used and removed.
// NYVALO_BENCH_THREADS caps the pool (default 4).
#include <benchmark/benchmark.h>
#include <tbb/global_control.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/env_number.h"
#include "engine/olap/aggregate.h"
#include "engine/olap/segment_scan.h"
#include "sql/parser.h"
#include "storage/columnar/writer.h"

namespace {

namespace olap = nyvalo::engine::olap;
namespace columnar = nyvalo::storage::columnar;
using nyvalo::core::ColumnType;

// kRows divides evenly by kSegments (125,000 rows per part), so every part holds the same count
// and the kRows that table_row_count reports matches the rows actually written.
constexpr size_t kRows = 1'000'000;
constexpr size_t kSegments = 8;
// row_of picks an entry with % 8, so this list has to keep exactly eight names.
const char* const kCategories[] = {"books", "games", "music", "toys", "garden", "tools", "food", "sports"};

const char* const kFilterSql = "SELECT COUNT(*) FROM t WHERE price > 50 AND category = 'books'";
const char* const kGroupSql =
    "SELECT category, COUNT(*), SUM(price), AVG(price) FROM t GROUP BY category";

// The declared types are used three ways: to write the segments, to build declared_map, and to
// scan the segments back. Because of this, the writer, the planner and the scan all agree on the
// types.
columnar::ColumnTypes column_types() {
  return {{"category", {ColumnType::Text, std::nullopt}},
          {"price", {ColumnType::Float, std::nullopt}},
          {"year", {ColumnType::Int, std::nullopt}}};
}

// Each row is derived only from its id through a multiply and xor-shift, so both sources see
// identical rows. Different bit ranges drive each column: the low bits give cents in 0..9999 (4567
// becomes "45.67"), bits 17 and up choose the category, and bits 33 and up give a year in
// 1990..2024.
columnar::MetadataMap row_of(uint64_t i) {
  uint64_t h = i * 0x9E3779B97F4A7C15ull;
  h ^= h >> 29;
  const uint64_t cents = h % 10'000;
  std::string price = std::to_string(cents / 100) + "." + std::to_string(cents % 100);
  return {{"category", kCategories[(h >> 17) % 8]},
          {"price", std::move(price)},
          {"year", std::to_string(1990 + (h >> 33) % 35)}};
}

// Builds the data once. It splits the same rows two ways, so that part s in memory and segment
// file s hold the same ids.
struct Dataset {
  std::filesystem::path dir;
  bool keep = false;
  std::vector<std::vector<std::pair<uint64_t, columnar::MetadataMap>>> memory_parts;
  std::vector<std::filesystem::path> segments;
  // The pool cap stays in force only while this object lives. Since Dataset is a process-wide
  // static, the cap covers every benchmark run.
  std::unique_ptr<tbb::global_control> threads;

  Dataset() {
    // A value of 0 is raised to 1, because a parallelism limit of zero is not accepted.
    const uint64_t thread_cap = nyvalo::base::env_u64("NYVALO_BENCH_THREADS").value_or(4);
    threads = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism,
                                                    static_cast<size_t>(thread_cap == 0 ? 1 : thread_cap));
    // An empty value counts as unset, so the temporary folder is used and later removed.
    if (const char* named = std::getenv("NYVALO_BENCH_DIR"); named && *named) {
      dir = named;
      keep = true;
    } else {
      // The pid suffix keeps concurrent runs from sharing or deleting each other's folder.
      dir = std::filesystem::temp_directory_path() / ("nyvalo_bench_olap_" + std::to_string(::getpid()));
    }
    std::filesystem::create_directories(dir);
    const auto types = column_types();
    memory_parts.resize(kSegments);
    const size_t per_segment = kRows / kSegments;
    for (size_t s = 0; s < kSegments; ++s) {
      std::vector<columnar::ColumnarDoc> docs;
      docs.reserve(per_segment);
      for (size_t k = 0; k < per_segment; ++k) {
        // Ids start at 1. Segment 0 holds 1..125,000 and segment 7 holds 875,001..1,000,000.
        const uint64_t id = s * per_segment + k + 1;
        columnar::MetadataMap row = row_of(id);
        // The row is copied here first and moved into docs on the next line, so the copy has to
        // come before the move.
        memory_parts[s].push_back({id, row});
        docs.push_back({id, "doc", std::move(row), std::nullopt});
      }
      char name[32];
      std::snprintf(name, sizeof name, "seg_%05zu.parquet", s + 1);
      segments.push_back(dir / name);
      // A failed write aborts the run, rather than letting the benchmarks time an incomplete
      // table.
      if (!columnar::writer::write_segment(segments.back(), docs, true, types)) std::abort();
    }
  }
  ~Dataset() {
    // A named folder is kept so the comparison script can read the files. Only the temporary
    // folder is removed.
    if (!keep) std::filesystem::remove_all(dir);
  }
};

// The data is built on the first call, and run_query makes that call before its timing loop.
Dataset& dataset() {
  static Dataset d;
  return d;
}

nyvalo::engine::scalar::ColumnTypeMap declared_map() {
  nyvalo::engine::scalar::ColumnTypeMap types;
  for (const auto& [name, spec] : column_types()) types.emplace(name, spec.base);
  return types;
}

// Every callback ignores the table name. plan_scan splits the work into kSegments parts, and each
// part walks memory_parts[part], giving the visitor one value per requested column in request
// order. A column missing from a row is passed as nullopt, and the views point into the dataset's
// maps.
olap::OlapSource memory_source() {
  olap::OlapSource s;
  s.column_types = [](std::string_view) { return declared_map(); };
  s.table_row_count = [](std::string_view) -> nyvalo::Result<uint64_t> { return kRows; };
  s.ensure_table = [](std::string_view) {};
  s.plan_scan = [](std::string_view) -> nyvalo::Result<olap::ScanPlan> {
    olap::ScanPlan plan;
    plan.parts = kSegments;
    plan.scan_part = [](size_t part, std::span<const std::string> columns,
                        const olap::ProjectedRowVisitor& visit) -> nyvalo::Status {
      // This vector is reused for every row of the part, so no allocation happens per row.
      std::vector<std::optional<std::string_view>> values(columns.size());
      for (const auto& [id, metadata] : dataset().memory_parts[part]) {
        for (size_t i = 0; i < columns.size(); ++i) {
          const auto it = metadata.find(columns[i]);
          values[i] = it == metadata.end() ? std::nullopt : std::optional<std::string_view>(it->second);
        }
        NYVALO_TRY(visit(id, values));
      }
      return {};
    };
    return plan;
  };
  return s;
}

olap::OlapSource segment_source() {
  // Copying the memory source and replacing only plan_scan means the two benchmarks differ in
  // nothing but where the rows are read from.
  olap::OlapSource s = memory_source();
  s.plan_scan = [](std::string_view) -> nyvalo::Result<olap::ScanPlan> {
    olap::ScanPlan plan;
    plan.parts = kSegments;
    plan.scan_part = [](size_t part, std::span<const std::string> columns,
                        const olap::ProjectedRowVisitor& visit) -> nyvalo::Status {
      return olap::scan_segment_projected(dataset().segments[part], column_types(), columns, nullptr, visit);
    };
    return plan;
  };
  return s;
}

void run_query(benchmark::State& state, const olap::OlapSource& source, const char* sql) {
  dataset();
  // The SQL is parsed once, outside the loop, so only run_aggregate is timed.
  auto stmts = nyvalo::sql::parser::parse(sql);
  if (!stmts) std::abort();
  // std::get throws if the first statement is not a SELECT.
  const auto& stmt = std::get<nyvalo::sql::SelectStmt>(stmts->at(0).node);
  for (auto _ : state) {
    auto result = olap::run_aggregate(source, stmt);
    if (!result) state.SkipWithError(result.error().message.c_str());
    benchmark::DoNotOptimize(result);
  }
  // Items are counted as table rows, so items per second reads as rows scanned per second for both
  // queries.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
}

void BM_FilterCountMemory(benchmark::State& state) { run_query(state, memory_source(), kFilterSql); }
void BM_GroupByMemory(benchmark::State& state) { run_query(state, memory_source(), kGroupSql); }
void BM_FilterCountSegments(benchmark::State& state) { run_query(state, segment_source(), kFilterSql); }
void BM_GroupBySegments(benchmark::State& state) { run_query(state, segment_source(), kGroupSql); }

// Real time is used because the work runs on the TBB pool. The CPU time of the calling thread
// alone would miss the pool's work.
BENCHMARK(BM_FilterCountMemory)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_GroupByMemory)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_FilterCountSegments)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_GroupBySegments)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

}  // namespace
