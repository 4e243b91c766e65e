// The one tokenizer of the system: ASCII letters and digits (folded to lower case) and Khmer
// characters form words; every other code point, and every invalid UTF-8 byte, separates.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nyvalo::index::sparse {

// The tokens of `text` in order, duplicates kept.
std::vector<std::string> tokenize(std::string_view text);

// Appends the tokens of `text` to `out`; existing elements are kept.
void tokenize_into(std::string_view text, std::vector<std::string>& out);

// Calls `on_token(std::string_view)` for each token in order without allocating per token. The
// view points into `scratch`, which is reused and valid only until the callback returns.
template <class OnToken>
void for_each_token(std::string_view text, std::string& scratch, OnToken&& on_token);

}  // namespace nyvalo::index::sparse

#include "index/sparse/tokenizer_inl.h"
