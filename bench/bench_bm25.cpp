// In-memory BM25: indexing throughput on a 1M-document Zipf corpus, and top-10 latency of the
// WAND search against exhaustive scoring of the same index.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bm25_corpus.h"
#include "index/sparse/bm25.h"
#include "index/sparse/bm25_nbm3.h"

namespace {

namespace bench = nyvalo::bench;
using nyvalo::index::sparse::Bm25Index;
using nyvalo::index::sparse::encode_nbm3;

constexpr size_t kChunk = 100'000;

size_t corpus_docs() {
  const char* env = std::getenv("NYVALO_BENCH_DOCS");
  return env != nullptr ? std::strtoull(env, nullptr, 10) : 1'000'000;
}

std::unique_ptr<Bm25Index>& shared_index() {
  static std::unique_ptr<Bm25Index> index;
  return index;
}

// Texts of one chunk back to back, so generation stays outside the timed region.
struct Chunk {
  std::string bytes;
  std::vector<size_t> ends;
  size_t tokens = 0;
};

void fill_chunk(bench::ZipfCorpus& corpus, size_t docs, Chunk& chunk) {
  chunk.bytes.clear();
  chunk.ends.clear();
  chunk.tokens = 0;
  std::string doc;
  for (size_t i = 0; i < docs; ++i) {
    chunk.tokens += corpus.document(doc);
    chunk.bytes.append(doc);
    chunk.ends.push_back(chunk.bytes.size());
  }
}

// Views of the chunk's texts with consecutive ids starting at `next_id`.
void chunk_views(const Chunk& chunk, uint64_t& next_id, std::vector<uint64_t>& ids,
                 std::vector<std::string_view>& texts) {
  ids.clear();
  texts.clear();
  size_t begin = 0;
  for (const size_t end : chunk.ends) {
    ids.push_back(next_id++);
    texts.push_back(std::string_view(chunk.bytes).substr(begin, end - begin));
    begin = end;
  }
}

// Indexes the corpus one document at a time (kBatch = false) or a chunk at a time through
// add_documents; the finished index serves the query benchmarks.
template <bool kBatch>
void BM_Bm25Index(benchmark::State& state) {
  const size_t total = corpus_docs();
  size_t tokens = 0;
  for (auto _ : state) {
    state.PauseTiming();
    shared_index().reset();
    bench::ZipfCorpus corpus(bench::kCorpusVocabulary, bench::kCorpusZipfExponent, bench::kCorpusSeed);
    auto index = std::make_unique<Bm25Index>();
    Chunk chunk;
    std::vector<uint64_t> ids;
    std::vector<std::string_view> texts;
    state.ResumeTiming();
    uint64_t id = 0;
    for (size_t done = 0; done < total; done += kChunk) {
      state.PauseTiming();
      fill_chunk(corpus, std::min(kChunk, total - done), chunk);
      tokens += chunk.tokens;
      chunk_views(chunk, id, ids, texts);
      state.ResumeTiming();
      if (kBatch) {
        index->add_documents(ids, texts);
      } else {
        for (size_t i = 0; i < ids.size(); ++i) index->add_document(ids[i], texts[i]);
      }
    }
    state.PauseTiming();
    shared_index() = std::move(index);
    state.ResumeTiming();
  }
  state.counters["docs/s"] = benchmark::Counter(static_cast<double>(total * state.iterations()),
                                                benchmark::Counter::kIsRate);
  state.counters["tokens/s"] =
      benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
  state.counters["terms"] = static_cast<double>(shared_index()->terms.size());
}
BENCHMARK(BM_Bm25Index<false>)->Name("BM_Bm25Index_PerDocument")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bm25Index<true>)->Name("BM_Bm25Index_Batched")->Iterations(1)->Unit(benchmark::kMillisecond);

// One document of n distinct tokens indexed and written as an NBM3 image: the time per token
// should stay flat as n grows (the work is linear in the tokens but for the dictionary sort).
void BM_Bm25OneLongDocument(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  std::string text;
  for (size_t i = 0; i < n; ++i) {
    text.append("tok");
    text.append(std::to_string(i));
    text.push_back(' ');
  }
  const uint64_t id = 1;
  const std::string_view view = text;
  for (auto _ : state) {
    Bm25Index index;
    index.add_documents(std::span<const uint64_t>(&id, 1), std::span<const std::string_view>(&view, 1));
    auto image = encode_nbm3(index);
    benchmark::DoNotOptimize(image);
  }
  state.counters["ns/token"] = benchmark::Counter(static_cast<double>(n) * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Bm25OneLongDocument)
    ->Arg(30000)
    ->Arg(100000)
    ->Arg(300000)
    ->Arg(1000000)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

const Bm25Index& index_for_queries() {
  if (!shared_index()) {
    bench::ZipfCorpus corpus(bench::kCorpusVocabulary, bench::kCorpusZipfExponent, bench::kCorpusSeed);
    auto index = std::make_unique<Bm25Index>();
    Chunk chunk;
    std::vector<uint64_t> ids;
    std::vector<std::string_view> texts;
    uint64_t id = 0;
    const size_t total = corpus_docs();
    for (size_t done = 0; done < total; done += kChunk) {
      fill_chunk(corpus, std::min(kChunk, total - done), chunk);
      chunk_views(chunk, id, ids, texts);
      index->add_documents(ids, texts);
    }
    shared_index() = std::move(index);
  }
  return *shared_index();
}

std::vector<std::string> queries(size_t terms) { return bench::corpus_queries(64, terms, 1000 + terms); }

template <bool kWand>
void BM_Bm25Top10(benchmark::State& state) {
  const Bm25Index& index = index_for_queries();
  const auto qs = queries(static_cast<size_t>(state.range(0)));
  size_t i = 0;
  size_t hits = 0;
  for (auto _ : state) {
    const std::string& q = qs[i++ % qs.size()];
    const auto result =
        kWand ? nyvalo::index::sparse::bm25_search(index, q, 1.2f, 0.75f, 10)
              : nyvalo::index::sparse::bm25_search_exhaustive(index, q, 1.2f, 0.75f, 10);
    hits += result.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["hits/query"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Bm25Top10<true>)->Name("BM_Bm25Top10_Wand")->Arg(2)->Arg(5)->Arg(10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Bm25Top10<false>)->Name("BM_Bm25Top10_Exhaustive")->Arg(2)->Arg(5)->Arg(10)->Unit(benchmark::kMicrosecond);

// Four segment snapshots whose ids interleave (document i lies in segment i % 4), merged in
// segment order: every common term's merged list is out of id order, as after loading a table
// whose segments were compacted out of id order.
const nyvalo::index::sparse::Bm25Snapshot& merged_snapshot() {
  static const nyvalo::index::sparse::Bm25Snapshot merged = [] {
    constexpr size_t kSegments = 4;
    const size_t total = std::min<size_t>(corpus_docs(), 400'000);
    bench::ZipfCorpus corpus(bench::kCorpusVocabulary, bench::kCorpusZipfExponent, bench::kCorpusSeed);
    std::vector<nyvalo::index::sparse::Bm25Builder> builders(kSegments);
    std::string doc;
    for (uint64_t id = 0; id < total; ++id) {
      corpus.document(doc);
      builders[id % kSegments].add(id, doc);
    }
    std::vector<nyvalo::index::sparse::Bm25Snapshot> segments;
    for (auto& b : builders) segments.push_back(std::move(b).finish());
    return *nyvalo::index::sparse::Bm25Snapshot::merge_snapshots_interned(std::move(segments));
  }();
  return merged;
}

// Top 10 of 4-term queries over the merged snapshot.
void BM_Bm25Top10_MergedSnapshot(benchmark::State& state) {
  const auto& snapshot = merged_snapshot();
  const auto qs = queries(4);
  size_t i = 0;
  for (auto _ : state) {
    const auto result = nyvalo::index::sparse::bm25_search(snapshot, qs[i++ % qs.size()], 1.2f, 0.75f, 10);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_Bm25Top10_MergedSnapshot)->Unit(benchmark::kMicrosecond);

}  // namespace
