#include "index/graph/graph_expand.h"

namespace nyvalo::index::graph::graph_expand {

core::CandidateSet expand(const CorpusStore& corpus, std::string_view table,
                          const core::Batch& batch, uint32_t depth) {
  const core::CandidateSet& in = batch.candidates;
  core::CandidateSet out;
  out.ids.assign(in.ids.begin(), in.ids.begin() + in.size());
  out.scores.assign(in.scores.begin(), in.scores.begin() + in.size());
  const TableCorpus* t = corpus.table(table);
  if (t == nullptr) return out;
  for (size_t i = 0; i < in.size() && out.size() < kMaxExpanded; ++i) {
    // The walk stops once it has found the room left, so a deep walk costs no more than that.
    const core::CandidateSet found = t->neighbors(in.ids[i], depth, kMaxExpanded - out.size());
    for (size_t j = 0; j < found.size(); ++j) out.push(found.ids[j], found.scores[j]);
  }
  return out;
}

}  // namespace nyvalo::index::graph::graph_expand
