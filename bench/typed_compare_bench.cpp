// Typed comparison of metadata strings: per-call parsing cost and sorting by a typed column.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/typed_compare.h"

namespace {

using nyvalo::core::ColumnType;

// Builds n timestamp strings from a xorshift generator with a fixed seed, so every run uses the
// same values. The day is padded to two digits but the hour and minute are not: day 7, hour 3 and
// minute 9 give 2024-05-07T3:9:07.250Z.
std::vector<std::string> timestamp_values(size_t n) {
  std::vector<std::string> values;
  values.reserve(n);
  uint64_t state = 88172645463325252ull;
  for (size_t i = 0; i < n; ++i) {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    const int day = 1 + static_cast<int>(state % 28);
    const int hour = static_cast<int>((state >> 8) % 24);
    const int minute = static_cast<int>((state >> 16) % 60);
    std::string v = "2024-05-" + std::string(day < 10 ? "0" : "") + std::to_string(day) + "T" +
                    std::to_string(hour) + ":" + std::to_string(minute) + ":07.250Z";
    // About one value in ten, those where the generator state is a multiple of ten, is replaced by
    // text that is not a timestamp.
    if (state % 10 == 0) v = "unknown";  // a share of unparsable values
    values.push_back(std::move(v));
  }
  return values;
}

void BM_TypedCmpTimestamp(benchmark::State& state) {
  const auto values = timestamp_values(1024);
  size_t i = 0;
  for (auto _ : state) {
    // Masking with 1023 cycles through the 1024 values and compares each with its neighbour; value
    // 1023 is paired with value 0.
    auto r = nyvalo::core::typed_cmp(ColumnType::Timestamp, values[i & 1023], values[(i + 1) & 1023]);
    benchmark::DoNotOptimize(r);
    ++i;
  }
}
BENCHMARK(BM_TypedCmpTimestamp);

void BM_TypedCmpFloat(benchmark::State& state) {
  const std::vector<std::string> values = {"1.5", " -2e3 ", "0.000123", "42", "inf", "3.14159"};
  size_t i = 0;
  for (auto _ : state) {
    auto r = nyvalo::core::typed_cmp(ColumnType::Float, values[i % 6], values[(i + 1) % 6]);
    benchmark::DoNotOptimize(r);
    ++i;
  }
}
BENCHMARK(BM_TypedCmpFloat);

void BM_TypedSortTimestamps(benchmark::State& state) {
  // The views point into storage, which must stay alive for the whole benchmark.
  const auto storage = timestamp_values(static_cast<size_t>(state.range(0)));
  const std::vector<std::string_view> values(storage.begin(), storage.end());
  for (auto _ : state) {
    auto order = nyvalo::core::typed_sort_order(ColumnType::Timestamp, values, true);
    benchmark::DoNotOptimize(order.data());
  }
  // Items are the values ordered in each iteration, 100000 for the registered argument.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TypedSortTimestamps)->Arg(100000);

}  // namespace
