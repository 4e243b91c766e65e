#include "index/sparse/bm25_batch.h"

#include <numeric>

#include "base/thread_scratch.h"
#include "index/sparse/bm25.h"
#include "index/sparse/tokenizer.h"

namespace nyvalo::index::sparse::batch {

namespace {

// Tokenizes the documents [first, last) into `out`, writing their token counts to `lengths`.
void tokenize_chunk(std::span<const std::string_view> texts, size_t first, size_t last,
                    ChunkPostings& out, std::span<uint32_t> lengths) {
  const base::ThreadScratch<DocumentScratch> scratch;
  DocumentScratch& s = *scratch;
  std::vector<Occurrence>& occurrences = s.occurrences;
  occurrences.clear();
  for (size_t j = first; j < last; ++j) {
    lengths[j] = count_tokens(texts[j], s.token, s.document);
    for (uint32_t t = 0; t < s.document.size(); ++t) {
      const uint32_t term = add_count(out.terms, s.document.term(t), s.document.hash(t)).number;
      occurrences.push_back({term, static_cast<uint32_t>(j - first), s.document.value(t)});
    }
  }
  // Group by term, documents kept in order (a counting sort).
  const size_t n_terms = out.terms.size();
  out.run_ends.assign(n_terms, 0);
  uint32_t offset = 0;
  for (uint32_t t = 0; t < n_terms; ++t) {
    out.run_ends[t] = offset;
    offset += out.terms.value(t);
  }
  out.docs.resize(occurrences.size());
  out.freqs.resize(occurrences.size());
  for (const Occurrence& o : occurrences) {
    const uint32_t at = out.run_ends[o.term]++;
    out.docs[at] = o.doc;
    out.freqs[at] = o.freq;
  }
}

}  // namespace

uint32_t count_tokens(std::string_view text, std::string& token, TermCounts& table) {
  table.clear();
  const TermHash hasher;
  uint64_t n_tokens = 0;
  for_each_token(text, token, [&](std::string_view t) {
    ++n_tokens;
    add_count(table, t, hasher(t));
  });
  return static_cast<uint32_t>(n_tokens);
}

TokenizedBatch tokenize_batch(std::span<const std::string_view> texts) {
  const size_t total = texts.size();
  const size_t n_chunks = (total + kChunkDocs - 1) / kChunkDocs;
  TokenizedBatch batch;
  batch.chunks.resize(n_chunks);
  batch.lengths.resize(total);
  for_each_index(n_chunks, [&](size_t c) {
    tokenize_chunk(texts, c * kChunkDocs, std::min(total, (c + 1) * kChunkDocs), batch.chunks[c],
                   batch.lengths);
  });

  // The batch's terms, chunk by chunk: each chunk term learns its batch term and how many
  // postings the chunks before it add to that term. A batch of one chunk has its terms already.
  if (n_chunks > 1) {
    for (ChunkPostings& chunk : batch.chunks) {
      const uint32_t n_terms = static_cast<uint32_t>(chunk.terms.size());
      chunk.global.resize(n_terms);
      chunk.before.resize(n_terms);
      for (uint32_t t = 0; t < n_terms; ++t) {
        const Counted added =
            add_count(batch.merged, chunk.terms.term(t), chunk.terms.hash(t), chunk.terms.value(t));
        chunk.global[t] = added.number;
        chunk.before[t] = added.before;
      }
    }
  } else {
    ChunkPostings& only = batch.chunks.front();
    only.global.resize(only.terms.size());
    std::iota(only.global.begin(), only.global.end(), 0u);
    only.before.assign(only.terms.size(), 0);
  }
  return batch;
}

}  // namespace nyvalo::index::sparse::batch
