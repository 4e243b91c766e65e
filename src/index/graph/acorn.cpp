/*
 * Refines a batch's tier-1 candidates against one table. With a key:value filter in the query, it
 * keeps candidates whose metadata value for the key equals the filter's value exactly. Without
 * one, it keeps those scoring above zero.
 */
#include "index/graph/acorn.h"

#include <algorithm>

#include "index/filter/metadata.h"

namespace nyvalo::index::graph::acorn {

core::CandidateSet refine(const CorpusStore& corpus, std::string_view table,
                          const core::Batch& batch, std::string_view query, size_t limit) {
  const core::CandidateSet& in = batch.candidates;
  const TableCorpus* t = corpus.table(table);
  if (t == nullptr || in.empty()) return {};
  // Capacity is the smaller of the batch and the limit; e.g. 3 candidates and limit 10 reserve 3.
  core::CandidateSet out = core::CandidateSet::with_capacity(std::min(in.size(), limit));
  const auto field = filter::metadata::parse_field_filter(query);
  // The loop ends once `limit` pairs are kept, so a limit of 0 gives an empty set.
  for (size_t i = 0; i < in.size() && out.size() < limit; ++i) {
    const float score = in.scores[i];
    if (field) {
      const std::optional<std::string_view> value = t->metadata_value(in.ids[i], field->first);
      // A candidate without the key is dropped just like one whose value differs.
      if (value && *value == field->second) out.push(in.ids[i], score);
    } else if (score > 0.0f) {
      out.push(in.ids[i], score);
    }
  }
  return out;
}

}  // namespace nyvalo::index::graph::acorn
