/*
 * Cuts each row's text into a snippet around the sparse query's tokens, built once for all rows,
 * and wraps each match in <em> and </em>.
 */
#include "engine/sql_exec/highlight.h"

#include "engine/search/snippets.h"

namespace nyvalo::engine::sql_exec {

namespace {

constexpr uint32_t kDefaultSnippetLength = 160;

}  // namespace

std::vector<std::string> snippet_texts(const sql::SelectStmt& stmt, std::span<const index::IngestDoc* const> rows) {
  const snippets::TokenSet tokens =
      snippets::snippet_query_tokens(stmt.sparse_query ? std::string_view(*stmt.sparse_query) : std::string_view{});
  const size_t length = stmt.snippet_len.value_or(kDefaultSnippetLength);
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const index::IngestDoc* doc : rows) {
    // A null document yields an empty string, so the output stays parallel to the rows.
    out.push_back(doc == nullptr ? std::string{} : snippets::generate_snippet(doc->text, tokens, length, "<em>", "</em>"));
  }
  return out;
}

}  // namespace nyvalo::engine::sql_exec
