// The #tag filter of a query.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/candidate.h"
#include "index/corpus.h"

namespace nyvalo::index::filter::bitmap {

// The documents whose metadata has the tag as a key: the `limit` of them with the smallest ids,
// ascending (score 1.0); empty for a missing table.
core::CandidateSet filter(const CorpusStore& corpus, std::string_view table, std::string_view tag,
                          size_t limit);

}  // namespace nyvalo::index::filter::bitmap
