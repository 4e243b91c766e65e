// Text helpers of the scalar functions, all by Unicode code points (case mapping is
// base/unicode_case): White_Space trimming, counting and slicing characters. Invalid UTF-8 bytes count as one character each, map to themselves and
// are never read past. Each has an ASCII fast path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nyvalo::engine::scalar {

// Leading and trailing Unicode White_Space removed.
std::string_view trim_text(std::string_view s);

// Number of characters.
uint64_t char_count(std::string_view s);

// The characters [first, first + count) (count clipped to the end), as bytes of `s`.
std::string_view char_slice(std::string_view s, uint64_t first, uint64_t count);

}  // namespace nyvalo::engine::scalar
