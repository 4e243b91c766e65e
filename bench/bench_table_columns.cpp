// The in-memory metadata columns of 1M rows: bytes per row of each kind of column (few values,
// a number per row of a thousand, prices in cents, dates, and floats and milliseconds unique per
// row) with the typed readings a filter and an aggregate take of it, and the time a WHERE takes
// over a unique float column once its readings are kept (compile per statement, then the rows).
#include <benchmark/benchmark.h>

#include <charconv>
#include <random>
#include <string>
#include <vector>

#include "engine/olap/column_filter.h"
#include "engine/olap/column_values.h"
#include "sql/parser.h"

namespace {

namespace olap = nyvalo::engine::olap;
namespace metadata_filter = nyvalo::engine::metadata_filter;
using nyvalo::core::ColumnType;
using nyvalo::index::TextColumn;

constexpr size_t kRows = 1'000'000;

std::string shortest(double value) {
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return std::string(buffer, end);
}

// The text of row i of a column kind, as ingest spells Python values.
std::string value_of(int kind, size_t i, std::mt19937_64& rng) {
  switch (kind) {
    case 0: return "c" + std::to_string(rng() % 12);
    case 1: return std::to_string(rng() % 1000);
    case 2: return shortest(static_cast<double>(rng() % 50001) / 100.0);
    case 3: {
      char day[16];
      std::snprintf(day, sizeof day, "20%02d-%02d-%02d", static_cast<int>(10 + rng() % 15),
                    static_cast<int>(1 + rng() % 12), static_cast<int>(1 + rng() % 28));
      return day;
    }
    case 4: return shortest(std::uniform_real_distribution<double>(0, 500)(rng));
    default: return std::to_string(1'700'000'000'000ull + i * 997 + rng() % 997);
  }
}

const ColumnType kTypes[] = {ColumnType::Text, ColumnType::Int,   ColumnType::Float,
                             ColumnType::Date, ColumnType::Float, ColumnType::Timestamp};

TextColumn build(int kind) {
  std::mt19937_64 rng(11);
  TextColumn column;
  column.rows.reserve(kRows);
  for (size_t i = 0; i < kRows; ++i) column.rows.push_back(column.intern(value_of(kind, i, rng)));
  return column;
}

void BM_ColumnBytes(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  size_t text_bytes = 0;
  size_t all_bytes = 0;
  for (auto _ : state) {
    TextColumn column = build(kind);
    text_bytes = column.memory_bytes();
    olap::number_reading(column);
    if (kTypes[kind] != ColumnType::Text) olap::typed_reading(column, kTypes[kind]);
    all_bytes = column.memory_bytes();
    benchmark::DoNotOptimize(column);
  }
  state.counters["bytes_per_row"] = static_cast<double>(text_bytes) / kRows;
  state.counters["with_readings"] = static_cast<double>(all_bytes) / kRows;
}

void BM_FilterUniqueFloat(benchmark::State& state) {
  const TextColumn column = build(4);
  auto stmts = nyvalo::sql::parser::parse("SELECT COUNT(*) FROM t WHERE u BETWEEN 100 AND 200");
  if (!stmts) std::abort();
  const auto& stmt = std::get<nyvalo::sql::SelectStmt>(stmts->at(0).node);
  nyvalo::engine::scalar::FieldSlots slots;
  const metadata_filter::CompiledPredicate predicate =
      metadata_filter::compile_predicate(*stmt.where_clause, {{"u", ColumnType::Float}}, slots);
  const TextColumn* columns[] = {&column};
  std::vector<uint8_t> mask(olap::ColumnFilter::kRun);
  size_t passed = 0;
  for (auto _ : state) {
    const auto filter = olap::ColumnFilter::compile(predicate, columns, 1, 0);
    passed = 0;
    for (size_t begin = 0; begin < kRows; begin += olap::ColumnFilter::kRun) {
      const size_t count = std::min(olap::ColumnFilter::kRun, kRows - begin);
      std::fill_n(mask.begin(), count, uint8_t{1});
      filter->apply(begin, count, mask.data());
      for (size_t i = 0; i < count; ++i) passed += mask[i];
    }
  }
  state.counters["passed"] = static_cast<double>(passed);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
}

}  // namespace

// Kinds: 0 twelve words, 1 a thousand ints, 2 prices in cents, 3 dates, 4 unique floats, 5 unique ms.
BENCHMARK(BM_ColumnBytes)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FilterUniqueFloat)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
