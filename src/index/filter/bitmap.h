// The #tag filter: documents whose metadata has the tag as a key, whatever its value.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/candidate.h"
#include "index/corpus.h"

namespace nyvalo::index::filter::bitmap {

// At most `limit` documents (score 1.0) in document-map order; empty for a missing table.
core::CandidateSet filter(const CorpusStore& corpus, std::string_view table, std::string_view tag,
                          size_t limit);

}  // namespace nyvalo::index::filter::bitmap
