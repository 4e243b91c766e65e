/*
 * Rescales each candidate's score after retrieval by a boost factor and a time-decay factor, both
 * read from the candidate's document fields, then re-sorts the list. apply_ranking_knobs_with_docs
 * looks each id up in the DocumentMap, multiplies the base score by boost_factor and decay_factor,
 * and optionally records a per-candidate breakdown. DocRef::field supplies every field value,
 * either from the stored document through its table or from its metadata map.
 */
#include "engine/search/ranking_knobs.h"

#include <cmath>
#include <vector>

#include "base/utf8.h"
#include "core/typed_compare.h"

namespace nyvalo::engine::rerank {

namespace {

// A missing or whitespace-only field leaves the factor alone; for example, present fields weighted
// 2 and 0.5 give 1.0, and an empty boost list gives 1.
float boost_factor(const DocRef& doc, std::span<const std::pair<std::string, float>> boosts) {
  float factor = 1.0f;
  for (const auto& [field, weight] : boosts) {
    const std::optional<std::string_view> value = doc.field(field);
    if (value && !base::utf8::trim(*value).empty()) factor *= weight;
  }
  return factor;
}

// Bounds of the years 0000..9999 in milliseconds since 1970, so every age below fits.
constexpr int64_t kMinStampMs = -62'167'219'200'000;
constexpr int64_t kMaxStampMs = 253'402'300'799'999;

// The stored form of a DATE (days) or TIMESTAMP (milliseconds) value: a whole number.
std::optional<int64_t> stored_stamp_millis(std::string_view value, core::ColumnType type) {
  const std::optional<int64_t> parsed = core::parse_int_value(value);
  if (!parsed) return std::nullopt;
  int64_t n = *parsed;
  constexpr int64_t kMsPerDay = 86'400'000;
  if (type == core::ColumnType::Date) {
    // Days are range-checked before the multiplication, so n * kMsPerDay cannot overflow; day 1
    // becomes 86,400,000 ms.
    if (n < kMinStampMs / kMsPerDay || n > kMaxStampMs / kMsPerDay) return std::nullopt;
    n *= kMsPerDay;
  }
  // A converted DATE passes this check again; a TIMESTAMP is checked only here.
  if (n < kMinStampMs || n > kMaxStampMs) return std::nullopt;
  return n;
}

float decay_factor(const DocRef& doc, const core::TimeDecay& decay, int64_t now_ms,
                   std::optional<core::ColumnType> type) {
  const std::optional<std::string_view> value = doc.field(decay.field);
  if (!value) return 1.0f;
  std::optional<int64_t> stamp;
  // The stored whole-number form is tried first; when it fails, as for a text value, the value
  // falls back to timestamp parsing, which is the only parse for other or unknown types.
  if (type == core::ColumnType::Date || type == core::ColumnType::Timestamp) {
    stamp = stored_stamp_millis(*value, *type);
  }
  if (!stamp) stamp = core::parse_timestamp_millis(*value);
  if (!stamp) return 1.0f;
  // Both ends are within the years 0000..9999, so the difference fits.
  const float age = static_cast<float>(now_ms - *stamp) / kMillisPerDay;
  // A stamp at or after now_ms, or a non-positive half-life, gives 1; an age of 14 days with a
  // half-life of 7 gives 2^-2 = 0.25.
  if (age > 0.0f && decay.half_life > 0.0f) return std::exp2(-age / decay.half_life);
  return 1.0f;
}

}  // namespace

}  // namespace nyvalo::engine::rerank

namespace nyvalo::engine {

// A stored document takes precedence; the metadata pointer is dereferenced only when stored is
// null, so one of the two must be set.
std::optional<std::string_view> DocRef::field(std::string_view key) const {
  if (stored != nullptr) return table->field_of(*stored, key);
  const auto it = metadata->find(key);
  if (it == metadata->end()) return std::nullopt;
  return std::string_view(it->second);
}

}  // namespace nyvalo::engine

namespace nyvalo::engine::rerank {

void apply_ranking_knobs_with_docs(core::CandidateSet& candidates, const DocumentMap& documents,
                                   std::span<const std::pair<std::string, float>> boosts,
                                   const std::optional<core::TimeDecay>& decay, int64_t now_ms,
                                   core::ProvenanceCollector* collector, std::optional<core::ColumnType> decay_type) {
  if (candidates.empty() || (boosts.empty() && !decay)) return;
  const size_t n = candidates.size();
  std::vector<core::ScoreBreakdown> breakdown;
  if (collector != nullptr) breakdown.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const float base = candidates.scores[i];
    float boost = 1.0f;
    float decayed = 1.0f;
    // An id absent from documents keeps both factors at 1, but it still takes part in the sort.
    if (const auto it = documents.find(candidates.ids[i]); it != documents.end()) {
      boost = boost_factor(it->second, boosts);
      if (decay) decayed = decay_factor(it->second, *decay, now_ms, decay_type);
    }
    // The f32 products are formed in this order; base 0.8, boost 2 and decay 0.5 give 0.8.
    const float score = (base * boost) * decayed;
    candidates.scores[i] = score;
    if (collector != nullptr) breakdown.push_back({candidates.ids[i], base, boost, decayed, score});
  }
  candidates.sort_by_score(true);
  if (collector != nullptr) collector->set_score_breakdown(std::move(breakdown));
}

}  // namespace nyvalo::engine::rerank
