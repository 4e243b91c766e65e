#include "base/unicode_case.h"

#include <locale.h>
#include <wctype.h>

#include "base/utf8.h"

namespace nyvalo::base::utf8 {

namespace {

// The process-wide UTF-8 locale used only for case tables; never installed as the global locale.
locale_t utf8_locale() {
  static const locale_t locale = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (l == static_cast<locale_t>(nullptr)) l = ::newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return locale;
}

template <class Map>
std::string map_code_points(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t start = pos;
    const int32_t cp = decode_next(s, pos);
    if (cp < 0x80) {
      if (cp == kInvalid) {
        out.append(s.substr(start, pos - start));
      } else {
        out.push_back(static_cast<char>(map(cp)));
      }
      continue;
    }
    const int32_t mapped = map(cp);
    if (mapped <= 0 || mapped > 0x10FFFF || (mapped >= 0xD800 && mapped <= 0xDFFF)) {
      out.append(s.substr(start, pos - start));
    } else {
      append(out, mapped);
    }
  }
  return out;
}

int32_t lower(int32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  const locale_t l = utf8_locale();
  if (l == static_cast<locale_t>(nullptr)) return cp;
  return static_cast<int32_t>(::towlower_l(static_cast<wint_t>(cp), l));
}

int32_t upper(int32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - 32 : cp;
  const locale_t l = utf8_locale();
  if (l == static_cast<locale_t>(nullptr)) return cp;
  return static_cast<int32_t>(::towupper_l(static_cast<wint_t>(cp), l));
}

}  // namespace

std::string to_lower_unicode(std::string_view s) { return map_code_points(s, lower); }
std::string to_upper_unicode(std::string_view s) { return map_code_points(s, upper); }

}  // namespace nyvalo::base::utf8
