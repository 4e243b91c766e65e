// NBM3 search on a 1M-document synthetic corpus (Zipf vocabulary of 200,000 terms, 60 tokens per
// document on average): block-max WAND against exhaustive scoring of the same file, block
// decoding throughput, and the parallel ranges over long lists with 1, 2 and all threads.
#include <benchmark/benchmark.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/task_arena.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "index/sparse/bm25_nbm3.h"
#include "index/sparse/nbm3_search.h"
#include "bm25_corpus.h"

namespace {

using namespace nyvalo;
using namespace nyvalo::index::sparse;

constexpr size_t kTopK = 10;

// The encoded corpus file, built once per process.
struct CorpusFile {
  static constexpr size_t kDocs = 1'000'000;
  std::vector<uint8_t> image;
  Bm25Nbm3Meta meta;
  std::vector<std::string> two_term, five_term, ten_term;

  CorpusFile() {
    const auto start = std::chrono::steady_clock::now();
    {
      const Bm25Snapshot snapshot = bench::corpus_snapshot(kDocs);
      auto encoded = encode_nbm3(snapshot);
      if (!encoded) std::abort();
      image = std::move(*encoded);
    }
    meta = *Bm25Nbm3Meta::parse(image);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "corpus: %u docs, %u terms, file %.1f MiB, built in %.1f s\n", meta.doc_count,
                 meta.term_count, image.size() / 1048576.0, seconds);
    two_term = bench::corpus_queries(200, 2, 1);
    five_term = bench::corpus_queries(200, 5, 2);
    ten_term = bench::corpus_queries(200, 10, 3);
  }

  Bm25Nbm3View view() const { return Bm25Nbm3View::over(meta, image); }
  const std::vector<std::string>& queries(int terms) const {
    return terms == 2 ? two_term : terms == 5 ? five_term : ten_term;
  }
};

const CorpusFile& corpus() {
  static const CorpusFile file;
  return file;
}

// Exhaustive scoring: every posting of every query term is decoded and added into a dense
// score accumulator, then the top k are taken.
core::CandidateSet exhaustive_top_k(const Bm25Nbm3View& view, std::string_view query, size_t k,
                                    std::vector<float>& scores, std::vector<uint8_t>& touched) {
  const float avg = nbm3::effective_avg_len(view.avg_doc_len);
  std::vector<uint64_t> hits;
  for (TermCursor cursor : view.cursors_for(QueryTerms::of(query))) {
    while (cursor.block_index < cursor.block_end && cursor.decode_current_block()) {
      for (uint32_t i = 0; i < cursor.block.count; ++i) {
        const uint64_t id = cursor.block.ids[i];
        if (!touched[id]) {
          touched[id] = 1;
          hits.push_back(id);
        }
        scores[id] += nbm3::term_score(cursor.idf, cursor.block.tfs[i], avg);
      }
      cursor.advance_block();
    }
  }
  nyvalo::index::sparse::TopKHeap heap(k, k);
  for (uint64_t id : hits) {
    heap.offer(id, scores[id]);
    scores[id] = 0.0f;
    touched[id] = 0;
  }
  return std::move(heap).finish();
}

// Sequential block-max WAND of a query with work counters (the path of a one-thread pool).
core::CandidateSet sequential_bmw(const Bm25Nbm3View& view, std::string_view query, size_t k, BmwStats& stats) {
  auto cursors = view.cursors_for(QueryTerms::of(query));
  std::stable_sort(cursors.begin(), cursors.end(), [](const TermCursor& a, const TermCursor& b) { return a.n < b.n; });
  std::vector<std::shared_ptr<const TermPlan>> plans;
  for (const auto& cursor : cursors) plans.push_back(std::make_shared<const TermPlan>(TermPlan::build(cursor)));
  return block_max_wand(cursors, plans, k, 0, view.avg_doc_len, ~uint64_t{0}, &stats);
}

void BM_BlockMaxWand(benchmark::State& state) {
  const auto& file = corpus();
  const auto view = file.view();
  const auto& queries = file.queries(static_cast<int>(state.range(0)));
  BmwStats stats;
  size_t q = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(sequential_bmw(view, queries[q++ % queries.size()], kTopK, stats));
  }
  state.counters["blocks_skipped_pct"] =
      100.0 * (1.0 - static_cast<double>(stats.blocks_decoded) / static_cast<double>(stats.blocks_total));
  state.counters["docs_scored_per_query"] = static_cast<double>(stats.docs_scored) / static_cast<double>(q);
  state.counters["blocks_decoded_per_query"] = static_cast<double>(stats.blocks_decoded) / static_cast<double>(q);
  state.counters["blocks_per_query"] = static_cast<double>(stats.blocks_total) / static_cast<double>(q);
}
BENCHMARK(BM_BlockMaxWand)->Arg(2)->Arg(5)->Arg(10)->Unit(benchmark::kMicrosecond);

void BM_Exhaustive(benchmark::State& state) {
  const auto& file = corpus();
  const auto view = file.view();
  const auto& queries = file.queries(static_cast<int>(state.range(0)));
  std::vector<float> scores(CorpusFile::kDocs, 0.0f);
  std::vector<uint8_t> touched(CorpusFile::kDocs, 0);
  size_t q = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(exhaustive_top_k(view, queries[q++ % queries.size()], kTopK, scores, touched));
  }
}
BENCHMARK(BM_Exhaustive)->Arg(2)->Arg(5)->Arg(10)->Unit(benchmark::kMicrosecond);

// Results must agree; checked once so the figures above compare equal work.
void BM_CheckAgreement(benchmark::State& state) {
  const auto& file = corpus();
  const auto view = file.view();
  std::vector<float> scores(CorpusFile::kDocs, 0.0f);
  std::vector<uint8_t> touched(CorpusFile::kDocs, 0);
  int64_t mismatches = 0;
  for (auto _ : state) {
    for (const auto& query : file.five_term) {
      BmwStats stats;
      const auto fast = sequential_bmw(view, query, kTopK, stats);
      const auto slow = exhaustive_top_k(view, query, kTopK, scores, touched);
      if (fast.ids != slow.ids) ++mismatches;
    }
  }
  state.counters["id_mismatches"] = static_cast<double>(mismatches);
}
BENCHMARK(BM_CheckAgreement)->Iterations(1)->Unit(benchmark::kMillisecond);

// Unpacking every block of the longest list (ids and frequencies), straight from the image.
void BM_DecodeBlocks(benchmark::State& state) {
  const auto& file = corpus();
  const auto view = file.view();
  const TermCursor longest = view.cursors_for(QueryTerms::of(bench::ZipfCorpus::word_for(0))).at(0);
  uint64_t postings = 0;
  for (auto _ : state) {
    TermCursor cursor = longest.reopen();
    while (cursor.block_index < cursor.block_end && cursor.decode_current_block()) {
      postings += cursor.block.count;
      benchmark::DoNotOptimize(cursor.block.ids[cursor.block.count - 1]);
      cursor.advance_block();
    }
  }
  state.counters["postings_per_s"] = benchmark::Counter(static_cast<double>(postings), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeBlocks)->Unit(benchmark::kMicrosecond);

// Full searches in a pool of state.range(1) threads (0 = all) for the top state.range(2): one
// long term (the four most common words, 7,000 to 7,800 blocks each), or 5-term queries.
void BM_SearchThreads(benchmark::State& state) {
  const auto& file = corpus();
  const auto view = file.view();
  const int threads = state.range(1) == 0 ? static_cast<int>(std::thread::hardware_concurrency())
                                          : static_cast<int>(state.range(1));
  const size_t k = static_cast<size_t>(state.range(2));
  tbb::task_arena arena(threads);
  const std::vector<std::string> single = {bench::ZipfCorpus::word_for(0), bench::ZipfCorpus::word_for(1),
                                           bench::ZipfCorpus::word_for(2), bench::ZipfCorpus::word_for(3)};
  const auto& queries = state.range(0) == 1 ? single : file.five_term;
  size_t q = 0;
  for (auto _ : state) {
    arena.execute([&] { benchmark::DoNotOptimize(view.search(queries[q++ % queries.size()], k)); });
  }
  state.counters["threads"] = threads;
}
BENCHMARK(BM_SearchThreads)
    ->ArgsProduct({{1, 5}, {1, 2, 0}, {10, 1000}})
    ->Unit(benchmark::kMicrosecond)->UseRealTime();

// Building the block plans of 5-term queries: one walk over the block headers of each term.
void BM_PlanBuild(benchmark::State& state) {
  const auto& file = corpus();
  const auto view = file.view();
  size_t q = 0;
  for (auto _ : state) {
    for (const auto& cursor : view.cursors_for(QueryTerms::of(file.five_term[q++ % file.five_term.size()]))) {
      benchmark::DoNotOptimize(TermPlan::build(cursor));
    }
  }
}
BENCHMARK(BM_PlanBuild)->Unit(benchmark::kMicrosecond);
}  // namespace
