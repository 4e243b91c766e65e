// Bounds-safe UTF-8 helpers: decoding one code point at a time, Unicode White_Space trimming and
// ASCII-only case mapping. Input may be invalid UTF-8 (Arrow data, damaged files): an invalid or
// truncated sequence decodes as kInvalid and never makes a read pass the end of the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nyvalo::base::utf8 {

inline constexpr int32_t kInvalid = -1;

// Decodes the code point at s[pos] and advances pos past it. An invalid, overlong, surrogate or
// truncated sequence yields kInvalid and advances pos by exactly one byte.
int32_t decode_next(std::string_view s, size_t& pos);

// Appends the UTF-8 encoding of a valid code point.
void append(std::string& out, int32_t cp);

// True for the code points with the Unicode White_Space property.
bool is_white_space(int32_t cp);

// True when the whole text is valid UTF-8.
bool is_valid(std::string_view s);

// Appends the text with every byte that is not part of well-formed UTF-8 replaced by U+FFFD.
void append_valid(std::string& out, std::string_view s);
// The same as a new string (the text itself when it is valid).
std::string to_valid(std::string_view s);

// Removes White_Space code points from both ends; invalid bytes count as not white space.
std::string_view trim(std::string_view s);

// ASCII-only case mapping: other bytes, including every non-ASCII character, stay as they are.
std::string to_upper_ascii(std::string_view s);
std::string to_lower_ascii(std::string_view s);

}  // namespace nyvalo::base::utf8
