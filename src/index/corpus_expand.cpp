// Query-term expansion by pseudo-relevance feedback over a table's BM25 index.
#include <algorithm>
#include <string>
#include <vector>

#include "index/corpus.h"
#include "index/sparse/tokenizer.h"

namespace nyvalo::index {

std::string CorpusStore::expand_query_terms(std::string_view name, std::string_view query) const {
  const TableCorpus* t = table(name);
  if (t == nullptr) return std::string(query);
  std::vector<std::string> tokens;
  sparse::tokenize_into(query, tokens);
  const sparse::Bm25Index& bm25 = t->bm25;
  // Asks the table's BM25 index for its three best documents for the query; these feed the
  // expansion.
  const core::CandidateSet hits =
      sparse::bm25_search(bm25, query, 1.2f, 0.75f, 3);
  std::vector<std::string> found;
  for (size_t i = 0; i < hits.size(); ++i) {
    // A hit whose id the table no longer holds adds nothing.
    const auto doc = t->docs.find(hits.ids[i]);
    if (doc == t->docs.end()) continue;
    found.clear();
    sparse::tokenize_into(doc->second.text, found);
    for (std::string& token : found) {
      // Only tokens longer than three bytes are added: "data" is added, "the" is not.
      if (token.size() <= 3) continue;
      // Checks the query's tokens and those already added, so each new token appears once, in the
      // order first found.
      if (std::find(tokens.begin(), tokens.end(), token) != tokens.end()) continue;
      tokens.push_back(std::move(token));
    }
  }
  std::string out;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += tokens[i];
  }
  return out;
}

}  // namespace nyvalo::index
