// Snippets of search hits: a short excerpt of a document's text around the query's words, with
// the words marked, and the white-space normalisation they share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/siphash.h"

namespace nyvalo::engine::snippets {

// The ellipsis put where an excerpt cuts the text: U+2026, three bytes.
inline constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
// Narrowest excerpt window in bytes.
inline constexpr size_t kMinWindow = 16;

using TokenSet = std::unordered_set<std::string, base::KeyedStringHash, std::equal_to<>>;

// The distinct tokens of the query under the BM25 tokenizer.
TokenSet snippet_query_tokens(std::string_view query);

// The text split at runs of Unicode white space, empty pieces dropped, joined by single spaces.
std::string normalize_ws(std::string_view text);

// An excerpt of max(length, 16) bytes of `text` centred on the densest group of query tokens,
// each whole token inside it wrapped in `open` and `close` (the text is not escaped), white space
// normalised, with an ellipsis on each side where the text goes on. Without any hit: the first
// window of the text. Marks and ellipses come on top of the width.
std::string generate_snippet(std::string_view text, const TokenSet& tokens, size_t length, std::string_view open,
                             std::string_view close);

}  // namespace nyvalo::engine::snippets
