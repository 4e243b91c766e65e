/*
 * Counts, per requested field, how often each value occurs among the documents of the given ids,
 * then orders and trims the buckets. Counting keys on string views into the documents or the
 * prepared id texts. Those stay alive until every bucket is copied out as an owned string.
 */
#include "engine/search/facets.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/siphash.h"
#include "base/utf8.h"

namespace nyvalo::engine::olap {

namespace {

bool is_id_field(std::string_view field) { return base::utf8::to_lower_ascii(field) == "id"; }

using Bucket = std::pair<std::string_view, uint64_t>;

// Orders by count descending, then by value bytes ascending; map keys are distinct, so no two
// buckets compare equal.
bool bucket_before(const Bucket& a, const Bucket& b) {
  if (a.second != b.second) return a.second > b.second;
  return a.first < b.first;
}

}  // namespace

std::vector<core::FacetResult> count_facets_for_ids(std::span<const std::string> fields, const DocumentMap& documents,
                                                    std::span<const uint64_t> ids, size_t top_n) {
  std::vector<core::FacetResult> out;
  if (fields.empty()) return out;
  std::vector<bool> id_field(fields.size());
  bool any_id_field = false;
  for (size_t f = 0; f < fields.size(); ++f) {
    id_field[f] = is_id_field(fields[f]);
    any_id_field = any_id_field || id_field[f];
  }
  std::vector<std::string> id_texts;
  if (any_id_field) {
    id_texts.reserve(ids.size());
    // Built once and indexed in step with ids, then shared by every id field.
    for (uint64_t id : ids) id_texts.push_back(std::to_string(id));
  }
  // Counts keyed on views into the documents (or the id texts): no value is copied until the end.
  using CountMap = std::unordered_map<std::string_view, uint64_t, base::KeyedStringHash, std::equal_to<>>;
  std::vector<CountMap> counts(fields.size());
  if (!ids.empty() && !documents.empty()) {
    for (size_t i = 0; i < ids.size(); ++i) {
      const auto doc = documents.find(ids[i]);
      if (doc == documents.end()) continue;
      for (size_t f = 0; f < fields.size(); ++f) {
        // A stored value spelled "_null" lands in the same bucket as an absent field, since keys
        // compare by content.
        std::string_view value = kNullFacetValue;
        if (id_field[f]) {
          value = id_texts[i];
        } else if (const std::optional<std::string_view> held = doc->second.field(fields[f])) {
          value = *held;
        }
        ++counts[f][value];
      }
    }
  }
  out.reserve(fields.size());
  std::vector<Bucket> buckets;
  for (size_t f = 0; f < fields.size(); ++f) {
    buckets.assign(counts[f].begin(), counts[f].end());
    if (top_n != 0 && buckets.size() > top_n) {
      // nth_element moves the top_n best to the front in any order. For example, 5 buckets with
      // top_n 2 keep the best two, which the stable sort then orders.
      std::nth_element(buckets.begin(), buckets.begin() + static_cast<ptrdiff_t>(top_n - 1), buckets.end(),
                       bucket_before);
      buckets.resize(top_n);
    }
    std::stable_sort(buckets.begin(), buckets.end(), bucket_before);
    core::FacetResult result{fields[f], {}};
    result.values.reserve(buckets.size());
    for (const auto& [value, count] : buckets) result.values.push_back({std::string(value), count});
    out.push_back(std::move(result));
  }
  return out;
}

}  // namespace nyvalo::engine::olap
