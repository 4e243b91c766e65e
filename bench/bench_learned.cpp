// Learned sparse: indexing, weighted WAND top-10 ("splade" full lists and "seismic" bounded
// lists), and LSP1 encode/decode throughput on a synthetic Zipf corpus of term weights.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bm25_corpus.h"
#include "index/sparse/learned.h"
#include "index/sparse/learned_sparse.h"

namespace {

using nyvalo::index::sparse::SparseWeightedIndex;
using nyvalo::index::sparse::SparseWeightMap;

// The corpus has 200,000 documents, each with 40 distinct terms drawn from a Zipf vocabulary of
// 30,000.
constexpr size_t kDocs = 200'000;
constexpr size_t kVocabulary = 30'000;
constexpr size_t kTermsPerDoc = 40;

// Each map is filled until it holds `terms` distinct keys. A word drawn again only overwrites its
// weight, so frequent words need more draws, and `terms` must not exceed kVocabulary or the loop
// never ends. Weights are exponential with rate 1.5 (mean about 0.67). The one seed drives both
// the word and weight draws, so each run sees the same maps.
std::vector<SparseWeightMap> make_weight_maps(size_t count, size_t terms, uint64_t seed) {
  nyvalo::bench::ZipfCorpus corpus(kVocabulary, 0.9, seed);
  std::mt19937 rng(static_cast<uint32_t>(seed));
  std::exponential_distribution<float> weight(1.5f);
  std::vector<SparseWeightMap> maps(count);
  for (SparseWeightMap& m : maps) {
    while (m.size() < terms) m.insert_or_assign(corpus.word(corpus.sample_rank()), weight(rng));
  }
  return maps;
}

const std::vector<SparseWeightMap>& documents() {
  static const std::vector<SparseWeightMap> docs = make_weight_maps(kDocs, kTermsPerDoc, 7);
  return docs;
}

// Documents get ids 0 to kDocs - 1 in order. The build runs on the first call, before any caller's
// timed loop.
const SparseWeightedIndex& shared_index() {
  static const SparseWeightedIndex index = [] {
    SparseWeightedIndex built;
    uint64_t id = 0;
    for (const SparseWeightMap& m : documents()) built.add_document(id++, m);
    return built;
  }();
  return index;
}

// Every iteration builds a new index from all 200,000 maps. The rate counter divides 2 × 200,000
// documents by the total time.
void BM_LearnedIndex(benchmark::State& state) {
  const auto& docs = documents();
  for (auto _ : state) {
    SparseWeightedIndex index;
    uint64_t id = 0;
    for (const SparseWeightMap& m : docs) index.add_document(id++, m);
    benchmark::DoNotOptimize(index.postings.size());
  }
  state.counters["docs/s"] = benchmark::Counter(static_cast<double>(docs.size() * state.iterations()),
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LearnedIndex)->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_LearnedTop10(benchmark::State& state) {
  const SparseWeightedIndex& index = shared_index();
  const bool seismic = state.range(1) != 0;
  // Queries use seed 99, not the documents' 7, and are encoded before timing. The loop cycles
  // through the 64 of them.
  const auto maps = make_weight_maps(64, static_cast<size_t>(state.range(0)), 99);
  std::vector<nyvalo::index::sparse::SparseQuery> queries;
  for (const auto& m : maps) queries.push_back(index.encode_query(m));
  size_t i = 0;
  for (auto _ : state) {
    auto result = nyvalo::index::sparse::weighted_wand_topk(index.postings,
                                                            queries[i++ % queries.size()], 10, seismic);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_LearnedTop10)->ArgsProduct({{5, 20}, {0, 1}})->ArgNames({"terms", "seismic"})
    ->Unit(benchmark::kMicrosecond);

void BM_Lsp1Encode(benchmark::State& state) {
  // The snapshot is taken once, and the bytes are summed over iterations so the throughput
  // reflects encoded output size.
  const auto snapshot = shared_index().snapshot();
  size_t bytes = 0;
  for (auto _ : state) {
    const auto image = nyvalo::index::sparse::encode_lsp1(snapshot);
    bytes += image.size();
    benchmark::DoNotOptimize(image.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Lsp1Encode)->Unit(benchmark::kMillisecond);

void BM_Lsp1Decode(benchmark::State& state) {
  const auto image = nyvalo::index::sparse::encode_lsp1(shared_index().snapshot());
  for (auto _ : state) {
    auto snapshot = nyvalo::index::sparse::snapshot_from_lsp1(image);
    benchmark::DoNotOptimize(snapshot);
  }
  state.SetBytesProcessed(static_cast<int64_t>(image.size() * state.iterations()));
}
BENCHMARK(BM_Lsp1Decode)->Unit(benchmark::kMillisecond);

}  // namespace
