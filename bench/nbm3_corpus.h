// Deterministic synthetic corpus for the NBM3 benchmarks: documents of 30 to 90 tokens (60 on
// average) drawn from a Zipf vocabulary (exponent 1) of term names "t<rank>", built straight into
// a BM25 snapshot, plus query sets drawn from the same distribution.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "index/sparse/bm25.h"

namespace nyvalo::bench {

// splitmix64: small, fast and reproducible across platforms.
struct SplitMix64 {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
};

// Walker/Vose alias table over ranks 0..n-1 with weight 1 / (rank + 1)^exponent: O(1) per draw.
struct ZipfSampler {
  std::vector<double> probability;
  std::vector<uint32_t> alias;

  ZipfSampler(uint32_t n, double exponent) : probability(n), alias(n) {
    std::vector<double> weight(n);
    double total = 0;
    for (uint32_t r = 0; r < n; ++r) total += weight[r] = 1.0 / std::pow(r + 1.0, exponent);
    std::vector<uint32_t> small, large;
    for (uint32_t r = 0; r < n; ++r) {
      weight[r] = weight[r] * n / total;
      (weight[r] < 1.0 ? small : large).push_back(r);
    }
    while (!small.empty() && !large.empty()) {
      const uint32_t s = small.back(), l = large.back();
      small.pop_back();
      probability[s] = weight[s];
      alias[s] = l;
      weight[l] -= 1.0 - weight[s];
      if (weight[l] < 1.0) {
        large.pop_back();
        small.push_back(l);
      }
    }
    for (uint32_t r : large) probability[r] = 1.0, alias[r] = r;
    for (uint32_t r : small) probability[r] = 1.0, alias[r] = r;
  }

  uint32_t draw(SplitMix64& rng) const {
    const uint32_t column = static_cast<uint32_t>(rng.next() % probability.size());
    return rng.unit() < probability[column] ? column : alias[column];
  }
};

struct SyntheticCorpusShape {
  uint32_t docs = 1'000'000;
  uint32_t vocabulary = 200'000;
  uint32_t mean_tokens = 60;
  uint64_t seed = 20261213;
};

inline std::string term_name(uint32_t rank) {
  std::string name = "t";
  name.append(std::to_string(rank));
  return name;
}

// Calls visit(doc_id, distinct (rank, tf) pairs) for every document, identically on every call.
template <class Visit>
void for_each_document(const SyntheticCorpusShape& shape, const ZipfSampler& zipf, Visit&& visit) {
  std::vector<uint32_t> tokens;
  std::vector<std::pair<uint32_t, uint32_t>> counted;
  for (uint32_t doc = 0; doc < shape.docs; ++doc) {
    SplitMix64 rng{shape.seed ^ (uint64_t{doc} * 0xD1B54A32D192ED03ull)};
    const uint32_t length = shape.mean_tokens / 2 + static_cast<uint32_t>(rng.next() % (shape.mean_tokens + 1));
    tokens.resize(length);
    for (uint32_t& token : tokens) token = zipf.draw(rng);
    std::sort(tokens.begin(), tokens.end());
    counted.clear();
    for (uint32_t token : tokens) {
      if (!counted.empty() && counted.back().first == token) {
        ++counted.back().second;
      } else {
        counted.emplace_back(token, 1);
      }
    }
    visit(doc, length, counted);
  }
}

// The snapshot of the whole corpus; two passes so every posting list is reserved exactly once.
inline index::sparse::Bm25Snapshot build_snapshot(const SyntheticCorpusShape& shape) {
  const ZipfSampler zipf(shape.vocabulary, 1.0);
  std::vector<uint32_t> doc_freq(shape.vocabulary, 0);
  for_each_document(shape, zipf, [&](uint32_t, uint32_t, const auto& counted) {
    for (const auto& [rank, tf] : counted) ++doc_freq[rank];
  });
  std::vector<index::sparse::PostingList> lists(shape.vocabulary);
  for (uint32_t r = 0; r < shape.vocabulary; ++r) {
    lists[r].ids.reserve(doc_freq[r]);
    lists[r].freqs.reserve(doc_freq[r]);
  }
  index::sparse::Bm25Snapshot snapshot;
  uint64_t total_tokens = 0;
  // doc_lengths stay empty: the file does not store them and the benchmarks do not read them.
  for_each_document(shape, zipf, [&](uint32_t doc, uint32_t length, const auto& counted) {
    total_tokens += length;
    for (const auto& [rank, tf] : counted) lists[rank].push(doc, tf);
  });
  for (uint32_t r = 0; r < shape.vocabulary; ++r) {
    if (lists[r].empty()) continue;
    snapshot.doc_freq[term_name(r)] = doc_freq[r];
    snapshot.postings[term_name(r)] = std::move(lists[r]);
  }
  snapshot.doc_count = shape.docs;
  snapshot.avg_doc_len = static_cast<float>(total_tokens) / static_cast<float>(shape.docs);
  return snapshot;
}

// `count` queries of `terms` distinct terms each, drawn from the corpus distribution.
inline std::vector<std::string> zipf_queries(const SyntheticCorpusShape& shape, size_t count, size_t terms,
                                             uint64_t seed) {
  const ZipfSampler zipf(shape.vocabulary, 1.0);
  SplitMix64 rng{seed};
  std::vector<std::string> queries;
  for (size_t q = 0; q < count; ++q) {
    std::vector<uint32_t> ranks;
    while (ranks.size() < terms) {
      const uint32_t rank = zipf.draw(rng);
      if (std::find(ranks.begin(), ranks.end(), rank) == ranks.end()) ranks.push_back(rank);
    }
    std::string query;
    for (uint32_t rank : ranks) query.append(term_name(rank)).push_back(' ');
    queries.push_back(std::move(query));
  }
  return queries;
}

}  // namespace nyvalo::bench
