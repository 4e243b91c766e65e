// The filter tokens of a query text: pieces between runs of Unicode white space.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/utf8.h"

namespace nyvalo::index::filter {

// Calls on_token(std::string_view) for each non-empty piece of `text` between White_Space code
// points, in order, until it returns false. Invalid bytes belong to the pieces.
template <class OnToken>
void for_each_query_token(std::string_view text, OnToken&& on_token) {
  size_t pos = 0;
  size_t start = 0;
  while (pos < text.size()) {
    const size_t at = pos;
    const int32_t cp = base::utf8::decode_next(text, pos);
    if (!base::utf8::is_white_space(cp)) continue;
    if (at > start && !on_token(text.substr(start, at - start))) return;
    start = pos;
  }
  if (text.size() > start) on_token(text.substr(start));
}

}  // namespace nyvalo::index::filter
