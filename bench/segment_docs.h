// Documents of the segment benchmarks (segment I/O, flush, compaction): about 300 bytes of text
// from a small vocabulary, five metadata fields and a vector, all drawn from a seeded generator
// so that every run writes the same rows.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "storage/columnar/schema.h"

namespace nyvalo::bench {

inline constexpr size_t kSegmentDocDim = 384;

// Documents in a benchmark: NYVALO_BENCH_DOCS, or `fallback` when it is not set.
inline size_t segment_doc_count(size_t fallback) {
  const char* env = std::getenv("NYVALO_BENCH_DOCS");
  return env ? std::strtoull(env, nullptr, 10) : fallback;
}

// Fills `doc` (id `id`) from the generator: text, then metadata, then `dim` vector components.
inline void fill_segment_doc(storage::columnar::ColumnarDoc& doc, uint64_t id, size_t dim, std::mt19937_64& rng) {
  static const char* kWords[] = {"storage", "segment", "vector", "lexical", "query",  "ranking", "parquet",
                                 "column",  "metadata", "engine", "hybrid", "search", "document", "index"};
  doc.id = id;
  while (doc.text.size() < 300) {
    doc.text += kWords[rng() % 14];
    doc.text += ' ';
  }
  doc.metadata = {{"category", "cat" + std::to_string(rng() % 50)},
                  {"author", "author" + std::to_string(rng() % 1000)},
                  {"year", std::to_string(1990 + rng() % 35)},
                  {"price", std::to_string(rng() % 10000) + ".5"},
                  {"lang", (rng() & 1) ? "en" : "de"}};
  doc.embedding.emplace(dim);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  for (float& v : *doc.embedding) v = unit(rng);
}

// `count` documents with ids first_id.., drawn in order from one generator seeded 42 + first_id.
inline std::vector<storage::columnar::ColumnarDoc> segment_docs(size_t count, size_t dim, uint64_t first_id) {
  std::mt19937_64 rng(42 + first_id);
  std::vector<storage::columnar::ColumnarDoc> out(count);
  for (size_t i = 0; i < count; ++i) fill_segment_doc(out[i], first_id + i, dim, rng);
  return out;
}

// Documents with the given ids, each generated from its id alone (the same id always gives the
// same row, whatever file it lands in).
inline std::vector<storage::columnar::ColumnarDoc> segment_docs_for_ids(const std::vector<uint64_t>& ids, size_t dim) {
  std::vector<storage::columnar::ColumnarDoc> out(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    std::mt19937_64 rng(ids[i]);
    fill_segment_doc(out[i], ids[i], dim, rng);
  }
  return out;
}

}  // namespace nyvalo::bench
