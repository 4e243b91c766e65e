// Inline body of for_each_token: the single pass shared by the tokenizer and the index.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace nyvalo::index::sparse {

namespace tokenizer_detail {

// Class of a folded code point: a separator or one of the two word classes.
enum class CharClass : uint8_t { kSeparator, kAscii, kKhmer };

inline CharClass classify_non_ascii(int32_t cp) {
  if ((cp >= 0x1780 && cp <= 0x17FF) || (cp >= 0x19E0 && cp <= 0x19FF)) return CharClass::kKhmer;
  return CharClass::kSeparator;  // also base::utf8::kInvalid
}

// Lower-case ASCII letters and digits map to themselves, capitals to their small letter, every
// other ASCII byte to 0 (a separator).
struct AsciiFoldTable {
  char map[128];
  constexpr AsciiFoldTable() : map{} {
    for (int c = '0'; c <= '9'; ++c) map[c] = static_cast<char>(c);
    for (int c = 'a'; c <= 'z'; ++c) map[c] = static_cast<char>(c);
    for (int c = 'A'; c <= 'Z'; ++c) map[c] = static_cast<char>(c + 0x20);
  }
};
inline constexpr AsciiFoldTable kAsciiFold{};

}  // namespace tokenizer_detail

template <class OnToken>
void for_each_token(std::string_view text, std::string& scratch, OnToken&& on_token) {
  using tokenizer_detail::CharClass;
  scratch.clear();
  CharClass current = CharClass::kSeparator;
  auto flush = [&] {
    if (!scratch.empty()) {
      on_token(std::string_view(scratch));
      scratch.clear();
    }
  };
  const size_t n = text.size();
  size_t pos = 0;
  while (pos < n) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      ++pos;
      const char folded = tokenizer_detail::kAsciiFold.map[byte];
      if (folded == 0) {
        flush();
        current = CharClass::kSeparator;
        continue;
      }
      if (current == CharClass::kKhmer) flush();
      scratch.push_back(folded);
      current = CharClass::kAscii;
      continue;
    }
    const size_t start = pos;
    const int32_t cp = base::utf8::decode_next(text, pos);
    const CharClass cls = tokenizer_detail::classify_non_ascii(cp);
    if (cls == CharClass::kSeparator) {
      flush();
      current = CharClass::kSeparator;
      continue;
    }
    if (current == CharClass::kAscii) flush();
    scratch.append(text.data() + start, pos - start);
    current = cls;
  }
  flush();
}

}  // namespace nyvalo::index::sparse
