/*
 * Finds a query's first key:value token and runs it as a metadata filter on the named table.
 */
#include "index/filter/metadata.h"

#include "index/filter/query_tokens.h"

namespace nyvalo::index::filter::metadata {

std::optional<std::pair<std::string_view, std::string_view>> parse_field_filter(
    std::string_view text) {
  std::optional<std::pair<std::string_view, std::string_view>> found;
  for_each_query_token(text, [&](std::string_view token) {
    const size_t colon = token.find(':');
    // Returning true skips the token and keeps the walk going: no colon, ":x" or "x:". For "a:b:c"
    // the first colon splits it into key "a" and value "b:c".
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == token.size()) return true;
    found.emplace(token.substr(0, colon), token.substr(colon + 1));
    // Returning false stops the walk, so only the first qualifying token is kept.
    return false;
  });
  return found;
}

core::CandidateSet filter(const CorpusStore& corpus, std::string_view table, std::string_view query,
                          size_t limit) {
  const auto field = parse_field_filter(query);
  const TableCorpus* t = corpus.table(table);
  // Both lookups run first; either a missing filter or a missing table gives an empty set.
  if (!field || t == nullptr) return {};
  return t->metadata_filter(field->first, field->second, limit);
}

}  // namespace nyvalo::index::filter::metadata
