// Shared corpus of the in-memory corpus benchmarks: documents of ~300-byte Zipf texts, clustered
// vectors and a little metadata (a language and, on one document in 50, a tag).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_dense_common.h"
#include "bm25_corpus.h"
#include "index/corpus.h"

namespace nyvalo::bench {

inline constexpr size_t kCorpusDim = 384;

// Documents in the benchmarks: NYVALO_BENCH_CORPUS_DOCS, default 100k.
inline size_t corpus_docs() {
  const char* value = std::getenv("NYVALO_BENCH_CORPUS_DOCS");
  return value ? static_cast<size_t>(std::strtoull(value, nullptr, 10)) : 100'000;
}

inline std::vector<index::IngestDoc> corpus_documents(size_t n, uint64_t seed) {
  ZipfCorpus words(20'000, kCorpusZipfExponent, seed);
  const auto vectors = clustered_vectors(n, kCorpusDim, 64, seed);
  const std::string langs[] = {"en", "de", "fr", "km"};
  std::vector<index::IngestDoc> out(n);
  for (size_t i = 0; i < n; ++i) {
    words.document(out[i].text);
    out[i].vector = vectors[i];
    out[i].metadata.try_emplace("lang", langs[i % 4]);
    if (i % 50 == 7) out[i].metadata.try_emplace("pinned", std::string(1, '1'));
  }
  return out;
}

}  // namespace nyvalo::bench
