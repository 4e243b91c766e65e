// Ranking knobs applied after retrieval: per-field boost weights and exponential time decay read
// from each candidate's metadata, with the score breakdown the explanation records.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/batch.h"
#include "core/candidate.h"
#include "core/provenance.h"
#include "core/schema.h"
#include "index/corpus.h"
#include "index/corpus_doc.h"

namespace nyvalo::engine {

// A document of a search as the later steps read it: views into a document the caller holds
// (the corpus's stored document or a fetched copy), never a copy.
struct DocRef {
  std::string_view text;
  const index::Metadata* metadata = nullptr;  // its fields; null for a stored document (below)
  // A stored document whose fields its table holds (as a map or as column codes).
  const index::TableCorpus* table = nullptr;
  const index::StoredDoc* stored = nullptr;

  // The value of one field; none when the document has no such field.
  std::optional<std::string_view> field(std::string_view key) const;
};

// Documents of a search by id.
using DocumentMap = std::unordered_map<uint64_t, DocRef>;

namespace rerank {

// Milliseconds in a day.
inline constexpr float kMillisPerDay = 86'400'000.0f;

// Rescales each candidate's score: (score x boost) x decay in f32. The boost is the product, in
// the given order, of the weight of every boost field whose value is not blank; the decay is
// 2^(-age / half-life) for a decay field that reads as a timestamp older than now_ms (age in days)
// and a positive half-life, else 1. A candidate without a document keeps factors 1. Then a stable
// sort by the new scores, descending (NaN last, ties by id). The breakdown, in the order before
// the sort, goes to the collector when one is given. No candidate, or no boost and no decay:
// nothing happens. `decay_type` is the decay field's declared type: a DATE or TIMESTAMP field
// read back from its stored form holds a whole number (days, or milliseconds, since 1970-01-01
// UTC), which is read as such; its text form reads as a timestamp as for any field.
void apply_ranking_knobs_with_docs(core::CandidateSet& candidates, const DocumentMap& documents,
                                   std::span<const std::pair<std::string, float>> boosts,
                                   const std::optional<core::TimeDecay>& decay, int64_t now_ms,
                                   core::ProvenanceCollector* collector,
                                   std::optional<core::ColumnType> decay_type = std::nullopt);

}  // namespace rerank
}  // namespace nyvalo::engine
