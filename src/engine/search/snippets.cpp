/*
 * Builds highlighted excerpts. hit_spans re-tokenizes the text by the sparse tokenizer's character
 * classes and keeps the byte ranges whose folded form is a query token. generate_snippet picks the
 * window holding the most whole hits, wraps each hit inside it, and normalize_ws collapses the
 * white space of the result. Cut positions are moved onto UTF-8 lead bytes so no code point is
 * split.
 */
#include "engine/search/snippets.h"

#include <algorithm>
#include <vector>

#include "base/utf8.h"
#include "index/sparse/tokenizer.h"

namespace nyvalo::engine::snippets {

namespace {

// One token of the text: its byte range, and whether its folded form is a query token.
struct TokenSpan {
  // Half-open byte range [start, end) of the token in the original text.
  size_t start;
  size_t end;
};

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Steps back to the lead byte of the code point at pos; a pos equal to the text size is left as it
// is.
size_t boundary_back(std::string_view text, size_t pos) {
  while (pos > 0 && pos < text.size() && is_continuation(static_cast<unsigned char>(text[pos]))) --pos;
  return pos;
}

size_t boundary_forward(std::string_view text, size_t pos) {
  while (pos < text.size() && is_continuation(static_cast<unsigned char>(text[pos]))) ++pos;
  return std::min(pos, text.size());
}

// The hit tokens of the text in order, by the tokenizer's rule (ASCII letters and digits folded to
// lower case; Khmer runs; a change of class splits).
std::vector<TokenSpan> hit_spans(std::string_view text, const TokenSet& tokens) {
  using index::sparse::tokenizer_detail::CharClass;
  std::vector<TokenSpan> hits;
  std::string folded;
  CharClass current = CharClass::kSeparator;
  size_t start = 0;
  size_t end = 0;
  // Ends the current token and keeps it as a hit only when its folded bytes are in the query set.
  auto flush = [&] {
    if (!folded.empty()) {
      if (tokens.contains(std::string_view(folded))) hits.push_back({start, end});
      folded.clear();
    }
  };
  size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    const size_t at = pos;
    CharClass cls;
    char ascii = 0;
    if (byte < 0x80) {
      ++pos;
      ascii = index::sparse::tokenizer_detail::kAsciiFold.map[byte];
      cls = ascii == 0 ? CharClass::kSeparator : CharClass::kAscii;
    } else {
      cls = index::sparse::tokenizer_detail::classify_non_ascii(base::utf8::decode_next(text, pos));
    }
    // A separator always ends the token, and so does a change between classes, so ASCII letters
    // directly followed by a non-ASCII letter give two tokens.
    if (cls != current || cls == CharClass::kSeparator) flush();
    if (cls != CharClass::kSeparator) {
      if (folded.empty()) start = at;
      if (cls == CharClass::kAscii) {
        folded.push_back(ascii);
      } else {
        // Non-ASCII characters are kept as their original bytes, unfolded.
        folded.append(text.substr(at, pos - at));
      }
      end = pos;
    }
    current = cls;
  }
  flush();
  return hits;
}

}  // namespace

TokenSet snippet_query_tokens(std::string_view query) {
  TokenSet out;
  std::string scratch;
  index::sparse::for_each_token(query, scratch, [&](std::string_view token) {
    if (!out.contains(token)) out.emplace(token);
  });
  return out;
}

std::string normalize_ws(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t at = pos;
    const int32_t cp = base::utf8::decode_next(text, pos);
    // Undecodable bytes never count as white space and are copied as they are.
    if (cp != base::utf8::kInvalid && base::utf8::is_white_space(cp)) {
      // Only a pending flag is set, and only once something was output, so leading white space is
      // dropped and trailing white space never emits its space.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.append(text.substr(at, pos - at));
  }
  return out;
}

std::string generate_snippet(std::string_view text, const TokenSet& tokens, size_t length, std::string_view open,
                             std::string_view close) {
  if (text.empty()) return {};
  // Widths under kMinWindow are raised, e.g. length 10 gives a 16-byte window.
  const size_t width = std::max(length, kMinWindow);
  const std::vector<TokenSpan> hits = hit_spans(text, tokens);
  if (hits.empty()) {
    // No hit: the first width bytes, extended to a code-point boundary, with an ellipsis only when
    // text remains.
    const size_t cut = boundary_forward(text, std::min(width, text.size()));
    std::string out = normalize_ws(text.substr(0, cut));
    if (cut < text.size()) out.append(kEllipsis);
    return out;
  }
  // Window of each hit: [start - W/3, that + W]; count the hits lying wholly inside with two
  // pointers (starts and ends both ascend).
  size_t best_count = 0;
  size_t centre = hits.front().start;
  size_t first_inside = 0;  // first hit whose start is >= lo
  size_t past_inside = 0;   // first hit whose end is > hi
  for (const TokenSpan& hit : hits) {
    // E.g. width 30 and a hit at byte 50: the window is [40, 70], and a hit counts when its start
    // is at least 40 and its end at most 70.
    const size_t lo = hit.start > width / 3 ? hit.start - width / 3 : 0;
    const size_t hi = lo + width;
    while (first_inside < hits.size() && hits[first_inside].start < lo) ++first_inside;
    while (past_inside < hits.size() && hits[past_inside].end <= hi) ++past_inside;
    // Both pointers only move forward because lo and hi grow with each hit's start, so the scan is
    // linear; past_inside can trail first_inside, which counts as 0.
    const size_t count = past_inside > first_inside ? past_inside - first_inside : 0;
    // Strictly greater, so on a tie the earliest hit stays the centre.
    if (count > best_count) {
      best_count = count;
      centre = hit.start;
    }
  }
  // The excerpt is centred on the chosen hit's start, not on the counting window: width 30 and
  // centre 50 give bytes 35 to 65.
  const size_t begin = boundary_back(text, centre > width / 2 ? centre - width / 2 : 0);
  const size_t finish = boundary_forward(text, std::min(centre + width / 2, text.size()));
  std::string excerpt;
  excerpt.reserve(finish - begin + 16);
  size_t pos = begin;
  for (const TokenSpan& hit : hits) {
    // A hit not wholly inside the excerpt gets no marks, though its cut part may still show as
    // plain text.
    if (hit.start < begin || hit.end > finish) continue;
    excerpt.append(text.substr(pos, hit.start - pos));
    excerpt.append(open);
    excerpt.append(text.substr(hit.start, hit.end - hit.start));
    excerpt.append(close);
    pos = hit.end;
  }
  excerpt.append(text.substr(pos, finish - pos));
  std::string out;
  if (begin > 0) out.append(kEllipsis);
  // Normalisation runs after the marks are inserted, so it also applies to the bytes of `open` and
  // `close`.
  out.append(normalize_ws(excerpt));
  if (finish < text.size()) out.append(kEllipsis);
  return out;
}

}  // namespace nyvalo::engine::snippets
