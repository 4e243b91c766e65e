// Message texts with "{}" placeholders, filled in order: the one formatting helper of the system
// (the compiler's library has no std::format). "{:0N}" pads an integer with zeros to N digits;
// "{{" and "}}" are literal braces. Arguments: text (anything convertible to std::string_view),
// integers, bool ("true"/"false"), char, floating point (shortest round-trip text) and a Failure
// (its message).
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace nyvalo::base {

struct Failure;

namespace text_format_detail {

// One argument rendered as text; `zero_pad` digits for integers when asked.
void append_integer(std::string& out, bool negative, uint64_t magnitude, size_t zero_pad);
void append_double(std::string& out, double v);

template <class T>
void append_arg(std::string& out, const T& value, size_t zero_pad) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_same_v<U, char>) {
    out.push_back(value);
  } else if constexpr (std::is_integral_v<U>) {
    if constexpr (std::is_signed_v<U>) {
      const bool negative = value < 0;
      const uint64_t magnitude =
          negative ? uint64_t{0} - static_cast<uint64_t>(static_cast<int64_t>(value)) : static_cast<uint64_t>(value);
      append_integer(out, negative, magnitude, zero_pad);
    } else {
      append_integer(out, false, static_cast<uint64_t>(value), zero_pad);
    }
  } else if constexpr (std::is_floating_point_v<U>) {
    append_double(out, static_cast<double>(value));
  } else if constexpr (std::is_same_v<U, Failure>) {
    out += value.message;
  } else {
    out += std::string_view(value);
  }
}

// Copies `pattern` up to its next placeholder into `out`, leaving `pattern` after it; returns
// false when there is none. `zero_pad` receives N of "{:0N}" (0 for "{}").
bool next_placeholder(std::string& out, std::string_view& pattern, size_t& zero_pad);

}  // namespace text_format_detail

template <class... Args>
std::string format_text(std::string_view pattern, const Args&... args) {
  std::string out;
  out.reserve(pattern.size() + 16 * sizeof...(Args));
  size_t zero_pad = 0;
  auto one = [&](const auto& arg) {
    if (text_format_detail::next_placeholder(out, pattern, zero_pad)) {
      text_format_detail::append_arg(out, arg, zero_pad);
    }
  };
  (one(args), ...);
  (void)one;
  while (text_format_detail::next_placeholder(out, pattern, zero_pad)) out += "{}";
  return out;
}

}  // namespace nyvalo::base
