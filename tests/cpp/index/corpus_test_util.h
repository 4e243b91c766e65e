// Helpers shared by the corpus, dense-search and runtime tests.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "index/corpus.h"

namespace nyvalo::corpus_test {

using index::CorpusStore;
using index::IngestDoc;
using index::IngestFlags;
using index::TableCorpus;

inline IngestDoc doc(std::string text, std::optional<std::vector<float>> vector = std::nullopt,
                     std::vector<std::pair<std::string, std::string>> metadata = {}) {
  IngestDoc d;
  d.text = std::move(text);
  d.vector = std::move(vector);
  for (auto& [k, v] : metadata) d.metadata.insert_or_assign(std::move(k), std::move(v));
  return d;
}

// n documents "doc i" with random vectors of `dim` small-integer values (many ties).
inline std::vector<IngestDoc> vector_docs(std::mt19937& rng, size_t n, size_t dim) {
  std::vector<IngestDoc> out;
  for (size_t i = 0; i < n; ++i) {
    std::vector<float> v(dim);
    for (float& x : v) x = static_cast<float>(static_cast<int>(rng() % 9) - 4) * 0.25f;
    out.push_back(doc("doc " + std::to_string(i), v));
  }
  return out;
}

inline std::vector<float> random_vector(std::mt19937& rng, size_t dim) {
  std::vector<float> v(dim);
  for (float& x : v) x = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
  return v;
}

// The graph a full build over the given documents' vectors (ascending id) gives.
inline std::optional<index::dense::HnswIndex> full_graph(
    const std::vector<index::DocEntry>& docs) {
  std::vector<uint64_t> ids;
  std::vector<std::vector<float>> vectors;
  for (const auto& [id, d] : docs) {
    if (!d.vector || d.vector->empty()) continue;
    ids.push_back(id);
    vectors.push_back(*d.vector);
  }
  return index::dense::HnswIndex::build(std::move(ids), std::move(vectors));
}

}  // namespace nyvalo::corpus_test
