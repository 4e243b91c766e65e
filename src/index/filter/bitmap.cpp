#include "index/filter/bitmap.h"

namespace nyvalo::index::filter::bitmap {

core::CandidateSet filter(const CorpusStore& corpus, std::string_view table, std::string_view tag,
                          size_t limit) {
  core::CandidateSet out;
  const TableCorpus* t = corpus.table(table);
  if (t == nullptr) return out;
  for (const auto& [id, doc] : t->docs) {
    if (out.size() >= limit) break;
    if (doc.metadata().contains(tag)) out.push(id, 1.0f);
  }
  return out;
}

}  // namespace nyvalo::index::filter::bitmap
