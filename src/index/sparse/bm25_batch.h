// Tokenizing a batch of documents for BM25 indexing, shared by the in-memory index and the
// snapshot builder: each document's distinct terms with their frequencies, grouped by term over
// the whole batch, so that a target visits each of its term entries once per batch and writes
// the batch's postings in place (on the pool when the batch is large).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "index/sparse/term_dictionary.h"

namespace nyvalo::index::sparse::batch {

// A thread keeps at most this much of its per-document scratch between documents.
inline constexpr size_t kKeptScratchBytes = size_t{8} << 20;

// One (chunk term, document, frequency) per distinct term of each document, before grouping.
struct Occurrence {
  uint32_t term;
  uint32_t doc;
  uint32_t freq;
};

// An indexing thread's buffers, lent per thread (base::ThreadScratch), so that indexing allocates
// only when a document or a chunk is larger than any before it or a term is new.
struct DocumentScratch {
  std::string token;
  TermCounts document;  // distinct tokens of the document with their frequencies
  std::vector<Occurrence> occurrences;  // of a chunk's documents

  // Keeps at most kKeptScratchBytes of each buffer that grows with the text.
  void trim() {
    document.release_if_larger_than(kKeptScratchBytes);
    if (occurrences.capacity() * sizeof(Occurrence) > kKeptScratchBytes) occurrences = {};
  }
};

// Tokenizes one text into `table` (cleared first); returns the token count.
uint32_t count_tokens(std::string_view text, std::string& token, TermCounts& table);

// The postings one chunk of a batch contributes: its distinct terms with the number of its
// documents holding each, and per term (in term order) the documents (offsets in the chunk,
// ascending) with their frequencies. `global` and `before` place each term in the batch's term
// table and behind the postings earlier chunks add to it.
struct ChunkPostings {
  TermCounts terms;
  std::vector<uint32_t> run_ends;  // term t's postings are [run_ends[t - 1], run_ends[t])
  std::vector<uint32_t> docs;
  std::vector<uint32_t> freqs;
  std::vector<uint32_t> global;
  std::vector<uint32_t> before;
};

// Documents per chunk: a chunk's term table and postings stay in cache, and a batch of many
// chunks is tokenized on the pool.
inline constexpr size_t kChunkDocs = 4096;

// A tokenized batch: its terms in order of first occurrence with the number of documents that
// hold each (`terms()`), each document's token count, and the chunks' postings. Owned by the
// add that made it.
struct TokenizedBatch {
  std::vector<ChunkPostings> chunks;
  TermCounts merged;  // the batch's terms when it has more than one chunk
  std::vector<uint32_t> lengths;

  const TermCounts& terms() const { return chunks.size() > 1 ? merged : chunks.front().terms; }
};

// Tokenizes texts (at least one) in chunks on the pool and merges the chunks' terms.
TokenizedBatch tokenize_batch(std::span<const std::string_view> texts);

// Runs body(i) for i in [0, n): on the pool when there is more than one.
template <class Body>
void for_each_index(size_t n, Body&& body) {
  if (n <= 1) {
    for (size_t i = 0; i < n; ++i) body(i);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 1), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i < r.end(); ++i) body(i);
  });
}

// Hands every posting of the batch to write(term, at, doc, freq): `term` its batch term, `at`
// its place among that term's postings of the batch plus held[term], `doc` the document's
// position in the batch. Chunks run on the pool; no two calls share a (term, at).
template <class Write>
void scatter(const TokenizedBatch& batch, std::span<const size_t> held, Write&& write) {
  for_each_index(batch.chunks.size(), [&](size_t c) {
    const ChunkPostings& chunk = batch.chunks[c];
    const size_t first = c * kChunkDocs;
    uint32_t begin = 0;
    for (uint32_t t = 0; t < chunk.terms.size(); ++t) {
      const uint32_t g = chunk.global[t];
      size_t at = held[g] + chunk.before[t];
      for (uint32_t i = begin; i < chunk.run_ends[t]; ++i, ++at) {
        write(g, at, first + chunk.docs[i], chunk.freqs[i]);
      }
      begin = chunk.run_ends[t];
    }
  });
}

}  // namespace nyvalo::index::sparse::batch
