/*
 * Resolves the table in the corpus and hands the tag and limit to its tag_filter; a missing table
 * yields an empty set.
 */
#include "index/filter/bitmap.h"

namespace nyvalo::index::filter::bitmap {

core::CandidateSet filter(const CorpusStore& corpus, std::string_view table, std::string_view tag,
                          size_t limit) {
  const TableCorpus* t = corpus.table(table);
  return t == nullptr ? core::CandidateSet{} : t->tag_filter(tag, limit);
}

}  // namespace nyvalo::index::filter::bitmap
