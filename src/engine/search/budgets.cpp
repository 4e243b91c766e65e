/*
 * Counts the words of a query and derives candidate budgets from that count and an optional
 * strategy name.
 */
#include "engine/search/budgets.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "base/utf8.h"

namespace nyvalo::engine::adaptive {

namespace {

constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

// Clamps a 64-bit result to the uint32 range, so sums and products computed in 64 bits never wrap.
uint32_t saturate(uint64_t v) { return static_cast<uint32_t>(std::min(v, kU32Max)); }

}  // namespace

size_t count_words(std::string_view text) {
  size_t words = 0;
  bool in_word = false;
  size_t pos = 0;
  while (pos < text.size()) {
    const int32_t cp = base::utf8::decode_next(text, pos);
    // A byte sequence that fails to decode counts as part of a word, not as a separator.
    const bool space = cp != base::utf8::kInvalid && base::utf8::is_white_space(cp);
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

core::TierBudgets tune_ctx(core::TierBudgets budgets, std::string_view query, const std::optional<std::string>& strategy) {
  // An empty or all-space query counts as one word. For example, 3 words and tier1 100 give 100 +
  // min(24, 400) / 2 = 112; from 50 words on, the gain stays 200.
  const uint64_t words = std::max<uint64_t>(count_words(query), 1);
  budgets.tier1 = saturate(uint64_t{budgets.tier1} + std::min<uint64_t>(8 * words, 400) / 2);
  if (!strategy) return budgets;
  const std::string_view s = *strategy;
  if (s == "ann" || s == "hnsw" || s == "dense" || s == "vector" || s == "diskann") {
    budgets.tier1 = static_cast<uint32_t>(std::min<uint64_t>(2 * uint64_t{budgets.tier1}, 2000));
  } else if (s == "bm25" || s == "sparse") {
    budgets.tier2 = saturate(3 * uint64_t{budgets.tier2} / 4);
  } else if (s == "hyde" || s == "crag") {
    budgets.tier2 = saturate(3 * uint64_t{budgets.tier2} / 2);
  } else if (s == "graph" || s == "hybrid") {
    budgets.tier2 = static_cast<uint32_t>(std::min<uint64_t>(2 * uint64_t{budgets.tier2}, 500));
  }
  return budgets;
}

}  // namespace nyvalo::engine::adaptive
