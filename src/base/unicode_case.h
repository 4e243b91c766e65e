// Unicode case mapping of UTF-8 text, code point by code point: the full mappings of the generated
// tables (unicode_case_table.cpp; "ß" upper-cases to "SS", no context rules). Invalid bytes stay as
// they are and are never read past; ASCII takes a fast path.
#pragma once

#include <string>
#include <string_view>

namespace nyvalo::base::utf8 {

void append_lower_unicode(std::string& out, std::string_view s);
void append_upper_unicode(std::string& out, std::string_view s);
std::string to_lower_unicode(std::string_view s);
std::string to_upper_unicode(std::string_view s);

}  // namespace nyvalo::base::utf8
