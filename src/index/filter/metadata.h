// The key:value filter of a query text: which token gives it, and the documents it selects.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "core/candidate.h"
#include "index/corpus.h"

namespace nyvalo::index::filter::metadata {

// The first white-space-separated token whose first ':' is neither its first nor its last
// byte: key = bytes before that ':', value = all bytes after it. Views into `text`.
std::optional<std::pair<std::string_view, std::string_view>> parse_field_filter(
    std::string_view text);

// Documents (score 1.0, at most `limit`) whose metadata maps the query's filter key to its
// value; empty without a filter or for a missing table.
core::CandidateSet filter(const CorpusStore& corpus, std::string_view table, std::string_view query,
                          size_t limit);

}  // namespace nyvalo::index::filter::metadata
