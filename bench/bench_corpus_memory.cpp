// Bytes per document of each structure of an in-memory table, from the allocator's count of bytes
// in use before and after each is built: the document map (texts, metadata, vector rows), the
// neighbour links, BM25, the table graph, the per-segment graphs and the metadata columns. The
// documents are those of the corpus benchmarks (384-d vectors, ~300-byte texts, a language on
// every document and a tag on one in 50), added in batches of 1,000 as a user loads them.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <tbb/global_control.h>

#include <string>
#include <vector>

#include "base/huge_pages.h"
#include "bench_corpus_common.h"

namespace {

using nyvalo::index::CorpusStore;
using nyvalo::index::IngestDoc;
using nyvalo::index::IngestFlags;
using nyvalo::index::TableCorpus;

constexpr size_t kThreads = 3;
constexpr size_t kBatch = 1'000;
constexpr uint32_t kSegments = 4;

// Bytes the allocator has handed out and not taken back, every arena and mapped chunk included.
double bytes_in_use() {
  malloc_trim(0);
  const struct mallinfo2 info = mallinfo2();
  // Vector chunks are mapped on large pages of their own, outside the allocator.
  return static_cast<double>(info.uordblks + info.hblkhd + nyvalo::base::large_pages_mapped());
}

// What each document carries: all of the corpus benchmarks' fields, or fewer.
enum class Fields { kTextOnly, kTextAndVector, kAll };

// Adds n documents in batches, each made just before its add, so that the bytes in use after
// it are what the table holds (the batch's own buffers are moved in or freed).
void add_in_batches(CorpusStore& store, size_t n, Fields fields, IngestFlags flags) {
  for (size_t start = 0; start < n; start += kBatch) {
    std::vector<IngestDoc> docs = nyvalo::bench::corpus_documents(std::min(kBatch, n - start), 11 + start);
    for (IngestDoc& doc : docs) {
      if (fields != Fields::kAll) doc.metadata.clear();
      if (fields == Fields::kTextOnly) doc.vector.reset();
    }
    store.add_documents("t", std::move(docs), kSegments, flags);
  }
}

double arena_bytes(const TableCorpus& t) {
  return static_cast<double>(t.arena.bytes());
}

void BM_CorpusMemory(benchmark::State& state) {
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, kThreads);
  const size_t n = nyvalo::bench::corpus_docs();
  const double docs = static_cast<double>(n);
  IngestFlags only_docs;
  only_docs.defer_graphs = true;
  only_docs.skip_bm25 = true;
  only_docs.skip_graph_edges = true;
  for (auto _ : state) {
    // The documents alone, then with vectors, then with metadata: each a table of its own.
    double base = bytes_in_use();
    double text_only = 0.0;
    {
      CorpusStore store;
      add_in_batches(store, n, Fields::kTextOnly, only_docs);
      text_only = bytes_in_use() - base;
      double texts = 0.0;
      for (const auto& [id, doc] : store.table("t")->docs) texts += static_cast<double>(doc.text.capacity() + 1);
      state.counters["texts"] = texts / docs;
      state.counters["doc_entries"] = (text_only - texts) / docs;
    }
    base = bytes_in_use();
    double with_vectors = 0.0;
    {
      CorpusStore store;
      add_in_batches(store, n, Fields::kTextAndVector, only_docs);
      with_vectors = bytes_in_use() - base;
      const double arena = arena_bytes(*store.table("t"));
      state.counters["arena"] = arena / docs;
      state.counters["arena_over_raw"] = arena / (docs * nyvalo::bench::kCorpusDim * sizeof(float));
    }

    // The whole table, one structure at a time.
    base = bytes_in_use();
    CorpusStore store;
    add_in_batches(store, n, Fields::kAll, only_docs);
    double mark = bytes_in_use();
    state.counters["metadata"] = (mark - base - with_vectors) / docs;
    TableCorpus& t = *store.table("t");
    for (uint64_t id = 1; id < n; ++id) t.links.link(id);
    double now = bytes_in_use();
    state.counters["links"] = (now - mark) / docs;
    mark = now;
    std::vector<uint64_t> ids;
    std::vector<std::string_view> texts;
    for (size_t start = 0; start < n; start += kBatch) {
      ids.clear();
      texts.clear();
      for (uint64_t id = start; id < std::min(n, start + kBatch); ++id) {
        ids.push_back(id);
        texts.push_back(t.docs.at(id).text);
      }
      t.bm25.add_documents(ids, texts);
    }
    ids = {};
    texts = {};
    now = bytes_in_use();
    state.counters["bm25"] = (now - mark) / docs;
    double postings = 0.0;
    double posting_bytes = 0.0;
    for (const auto& [term, entry] : t.bm25.terms) {
      postings += static_cast<double>(entry.list.size());
      posting_bytes += static_cast<double>(entry.list.bytes());
    }
    state.counters["bm25_postings"] = postings / docs;
    state.counters["bm25_posting_bytes"] = posting_bytes / docs;
    state.counters["bm25_terms"] = static_cast<double>(t.bm25.terms.size());
    mark = now;
    t.rebuild_table_graphs();
    now = bytes_in_use();
    state.counters["table_graph"] = (now - mark) / docs;
    mark = now;
    t.rebuild_segment_hnsw(kSegments);
    now = bytes_in_use();
    state.counters["segment_graphs"] = (now - mark) / docs;
    mark = now;
    const std::vector<std::string> fields = {"lang", "pinned"};
    t.metadata_columns(fields);
    now = bytes_in_use();
    state.counters["columns"] = (now - mark) / docs;
    state.counters["total"] = (now - base) / docs;
    state.counters["docs"] = docs;
    benchmark::DoNotOptimize(store);
  }
}

BENCHMARK(BM_CorpusMemory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
