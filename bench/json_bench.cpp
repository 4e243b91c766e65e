// Throughput of the JSON layer on log-sized input: parsing into the value tree, reading a
// CandidateSet, and writing compact text.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "core/candidate_json.h"
#include "base/json.h"

namespace {

namespace json = nyvalo::base::json;

// One line per record, in the style of a flush-log append: ids, texts, vectors, metadata.
std::string make_log_text(int records) {
  // The fixed seed makes every call produce the same 2,000-record text; each record carries 64
  // floats in [-1, 1).
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  json::Writer w;
  w.begin_array();
  for (int r = 0; r < records; ++r) {
    w.begin_object();
    w.key("id");
    w.u64(rng());
    w.key("text");
    // The embedded quotes and tab make the writer, and later the parser, handle escapes.
    w.string("a short document text with \"quotes\" and a tab\there, then more words");
    w.key("embedding");
    w.begin_array();
    for (int d = 0; d < 64; ++d) w.f32(unit(rng));
    w.end_array();
    w.key("metadata");
    w.begin_object();
    w.key("lang");
    w.string("en");
    w.key("year");
    w.string("2024");
    w.end_object();
    w.end_object();
  }
  w.end_array();
  return w.take();
}

std::string make_candidate_text(int n) {
  // The ids and scores arrays both hold n entries, with a separate seed from the log text.
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<float> unit(0.0f, 10.0f);
  json::Writer w;
  w.begin_object();
  w.key("ids");
  w.begin_array();
  for (int i = 0; i < n; ++i) w.u64(rng());
  w.end_array();
  w.key("scores");
  w.begin_array();
  for (int i = 0; i < n; ++i) w.f32(unit(rng));
  w.end_array();
  w.end_object();
  return w.take();
}

void BM_ParseValueTree(benchmark::State& state) {
  // Built before timing; the throughput counts input bytes per parse.
  const std::string text = make_log_text(2000);
  for (auto _ : state) {
    auto v = json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseValueTree)->Unit(benchmark::kMillisecond);

void BM_SkipValue(benchmark::State& state) {
  const std::string text = make_log_text(2000);
  for (auto _ : state) {
    // A fresh cursor each iteration makes every pass start at the first byte.
    json::Cursor c(text);
    auto s = json::skip_value(c);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SkipValue)->Unit(benchmark::kMillisecond);

void BM_ReadCandidateSet(benchmark::State& state) {
  // 100,000 ids and 100,000 scores are read on each pass.
  const std::string text = make_candidate_text(100000);
  for (auto _ : state) {
    auto set = nyvalo::core::candidate_set_from_json(text);
    benchmark::DoNotOptimize(set);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadCandidateSet)->Unit(benchmark::kMillisecond);

void BM_WriteCompact(benchmark::State& state) {
  // The tree is parsed once, outside the loop, so only writing is timed.
  const auto tree = *json::parse(make_log_text(2000));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = json::to_compact(tree);
    // Throughput counts the bytes actually written rather than the input size, since compact
    // output can differ in length from the source text.
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_WriteCompact)->Unit(benchmark::kMillisecond);

}  // namespace
