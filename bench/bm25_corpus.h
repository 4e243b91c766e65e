// Deterministic synthetic corpus for the lexical benchmarks: a Zipf-distributed vocabulary of
// distinct lower-case words and documents of 30 to 90 tokens (60 on average).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "index/sparse/bm25.h"

namespace nyvalo::bench {

// The vocabulary with its Zipf cumulative distribution; owns both. Rank 0 is the most common.
class ZipfCorpus {
 public:
  ZipfCorpus(size_t vocabulary, double exponent, uint64_t seed) : rng_(seed) {
    words_.reserve(vocabulary);
    cdf_.reserve(vocabulary);
    double sum = 0.0;
    for (size_t rank = 0; rank < vocabulary; ++rank) {
      words_.push_back(word_for(rank));
      sum += 1.0 / std::pow(static_cast<double>(rank + 1), exponent);
      cdf_.push_back(sum);
    }
    for (double& c : cdf_) c /= sum;
  }

  const std::string& word(size_t rank) const { return words_[rank]; }

  size_t sample_rank() {
    const double u = uniform_(rng_);
    const auto it = std::upper_bound(cdf_.begin(), cdf_.end(), u);
    return std::min(static_cast<size_t>(it - cdf_.begin()), cdf_.size() - 1);
  }

  // Replaces `out` with one document text; returns its token count.
  size_t document(std::string& out) {
    out.clear();
    const size_t tokens = 30 + static_cast<size_t>(rng_() % 61);
    for (size_t i = 0; i < tokens; ++i) {
      if (i > 0) out.push_back(' ');
      out.append(words_[sample_rank()]);
    }
    return tokens;
  }

  // A query of `terms` distinct words drawn from the same distribution.
  std::string query(size_t terms) {
    std::vector<size_t> ranks;
    while (ranks.size() < terms) {
      const size_t r = sample_rank();
      if (std::find(ranks.begin(), ranks.end(), r) == ranks.end()) ranks.push_back(r);
    }
    std::string q;
    for (const size_t r : ranks) {
      if (!q.empty()) q.push_back(' ');
      q.append(words_[r]);
    }
    return q;
  }

  // Bijective base-26 letters: 0 -> "a", 25 -> "z", 26 -> "aa", ...
  static std::string word_for(size_t rank) {
    std::string w;
    size_t n = rank + 1;
    while (n > 0) {
      --n;
      w.push_back(static_cast<char>('a' + n % 26));
      n /= 26;
    }
    return w;
  }

 private:
  std::mt19937_64 rng_;
  std::uniform_real_distribution<double> uniform_{0.0, 1.0};
  std::vector<std::string> words_;
  std::vector<double> cdf_;
};

// Shape of the synthetic corpus every lexical benchmark uses.
inline constexpr size_t kCorpusVocabulary = 200'000;
inline constexpr double kCorpusZipfExponent = 1.0;
inline constexpr uint64_t kCorpusSeed = 42;

// The BM25 snapshot of the first `docs` documents of the corpus (ids 0, 1, ...), indexed a chunk
// at a time.
inline index::sparse::Bm25Snapshot corpus_snapshot(size_t docs) {
  ZipfCorpus corpus(kCorpusVocabulary, kCorpusZipfExponent, kCorpusSeed);
  index::sparse::Bm25Builder builder;
  constexpr size_t kChunk = 4096;
  std::vector<std::string> texts(kChunk);
  std::vector<std::string_view> views(kChunk);
  std::vector<uint64_t> ids(kChunk);
  for (size_t done = 0; done < docs;) {
    const size_t count = std::min(kChunk, docs - done);
    for (size_t i = 0; i < count; ++i) {
      corpus.document(texts[i]);
      views[i] = texts[i];
      ids[i] = done + i;
    }
    builder.add_batch(std::span(ids).first(count), std::span(views).first(count));
    done += count;
  }
  return std::move(builder).finish();
}

// `count` queries of `terms` distinct words each, drawn from the corpus distribution.
inline std::vector<std::string> corpus_queries(size_t count, size_t terms, uint64_t seed) {
  ZipfCorpus corpus(kCorpusVocabulary, kCorpusZipfExponent, seed);
  std::vector<std::string> queries;
  queries.reserve(count);
  for (size_t q = 0; q < count; ++q) queries.push_back(corpus.query(terms));
  return queries;
}

}  // namespace nyvalo::bench
