// Unicode case mapping of UTF-8 text, code point by code point (simple case mapping of the C
// library's UTF-8 locale tables). Invalid bytes stay as they are.
#pragma once

#include <string>
#include <string_view>

namespace nyvalo::base::utf8 {

std::string to_lower_unicode(std::string_view s);
std::string to_upper_unicode(std::string_view s);

}  // namespace nyvalo::base::utf8
