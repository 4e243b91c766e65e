// Kernel throughput: each dispatch-table kernel against its portable scalar form.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "base/huge_pages.h"
#include "simd/dispatch.h"

namespace {

using nyvalo::simd::DispatchTable;
constexpr size_t kDim = 384;

std::vector<float> random_floats(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> out(n);
  for (float& x : out) x = uniform(rng);
  return out;
}

const DispatchTable& table_of(const benchmark::State& state) {
  return state.range(0) ? nyvalo::simd::dispatch_table() : nyvalo::simd::scalar_table();
}

// range(1) gathered rows scored against one query: 6 to 32 are the graph search's batches (the
// fresh neighbours of one or two expanded nodes), 10 and 50 the candidates a top-10 search
// rescores at breadth 10 and 64, 64 an exact scan's batch (every row's sum is one chain of
// additions, so only many rows per call keep several chains in flight).
void BM_DotRows(benchmark::State& state) {
  const DispatchTable& table = table_of(state);
  const size_t count = static_cast<size_t>(state.range(1));
  const auto data = random_floats(count * kDim + kDim, 1);
  std::vector<const float*> rows;
  for (size_t r = 0; r < count; ++r) rows.push_back(data.data() + kDim + r * kDim);
  std::vector<float> out(count);
  for (auto _ : state) {
    table.dot_f32_rows(data.data(), rows.data(), count, kDim, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(count));
}
BENCHMARK(BM_DotRows)->ArgsProduct({{0, 1}, {6, 10, 16, 24, 32, 50, 64}});

// An exact scan: 20k rows back to back (30 MB), scored in the scan's batches of 64 rows.
void BM_DotRowsScan(benchmark::State& state) {
  const DispatchTable& table = table_of(state);
  constexpr size_t kRows = 20000;
  constexpr size_t kBatch = 64;
  static const std::vector<float> data = random_floats(kRows * kDim, 5);
  const auto query = random_floats(kDim, 6);
  std::vector<const float*> rows(kRows);
  for (size_t r = 0; r < kRows; ++r) rows[r] = data.data() + r * kDim;
  std::vector<float> out(kRows);
  for (auto _ : state) {
    for (size_t r = 0; r < kRows; r += kBatch) {
      table.dot_f32_rows(query.data(), rows.data() + r, std::min(kBatch, kRows - r), kDim, out.data() + r);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kRows));
}
BENCHMARK(BM_DotRowsScan)->Arg(0)->Arg(1);

// The same calls on rows drawn at random from 100k rows (150 MB, far beyond the caches), as a
// graph walk reaches them; range(2) 1 puts the rows on large pages as graphs do. Each call's rows
// come from memory, so this measures the memory more than the arithmetic.
void BM_DotRowsScattered(benchmark::State& state) {
  const DispatchTable& table = table_of(state);
  const size_t count = static_cast<size_t>(state.range(1));
  constexpr size_t kRows = 100000;
  static const std::vector<float> small_pages = random_floats(kRows * kDim, 2);
  static const std::vector<float> large_pages = [] {
    std::vector<float> copy = small_pages;
    nyvalo::base::advise_huge_pages(copy.data(), copy.size() * sizeof(float), true);
    return copy;
  }();
  const float* data = state.range(2) ? large_pages.data() : small_pages.data();
  const auto query = random_floats(kDim, 3);
  std::mt19937 rng(4);
  std::vector<const float*> rows(count);
  std::vector<float> out(count);
  for (auto _ : state) {
    for (auto& row : rows) row = data + (rng() % kRows) * kDim;
    table.dot_f32_rows(query.data(), rows.data(), count, kDim, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(count));
}
BENCHMARK(BM_DotRowsScattered)->ArgsProduct({{1}, {6, 16, 32}, {0, 1}});

// 12 queries against 128 lane-interleaved rows (the build's tile kernel).
void BM_DotBlocked(benchmark::State& state) {
  const DispatchTable& table = table_of(state);
  const auto blocks = random_floats(128 * kDim, 2);
  const auto query_data = random_floats(12 * kDim, 3);
  std::vector<const float*> queries;
  for (size_t q = 0; q < 12; ++q) queries.push_back(query_data.data() + q * kDim);
  std::vector<float> out(12 * 128);
  for (auto _ : state) {
    table.dot_f32_blocked(queries.data(), 12, blocks.data(), 16, kDim, out.data(), 128);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * 12 * 128);
}
BENCHMARK(BM_DotBlocked)->Arg(0)->Arg(1);

void BM_DecompressRow(benchmark::State& state) {
  const DispatchTable& table = table_of(state);
  std::vector<uint8_t> codes(kDim);
  for (size_t i = 0; i < kDim; ++i) codes[i] = static_cast<uint8_t>(i * 7);
  std::vector<float> out(kDim);
  for (auto _ : state) {
    table.decompress_block(codes, out, -0.5f, 0.01f);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecompressRow)->Arg(0)->Arg(1);

void BM_TqAdc4Bit(benchmark::State& state) {
  const DispatchTable& table = table_of(state);
  const auto query = random_floats(512, 4);
  const auto codebook = random_floats(16, 5);
  std::vector<uint8_t> codes(256);
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<uint8_t>(i * 37);
  for (auto _ : state) benchmark::DoNotOptimize(table.tq_adc_mse_4bit(query, codes, codebook));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TqAdc4Bit)->Arg(0)->Arg(1);

}  // namespace
