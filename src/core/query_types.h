// Types that query execution defines and passes down to the core and retrieval layers: the
// candidate budgets of one search and the facet counts that an explanation copies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nyvalo::core {

// Candidate budgets of one search, built by query execution and read by the retrieval runtime
// (which never changes them). A budget of 0 makes the corresponding list empty.
struct TierBudgets {
  uint32_t tier1 = 0;  // most pairs of the tier-1 list; top k of the per-segment BM25 search
  uint32_t tier2 = 0;  // most pairs of the tier-2 list
  uint32_t tier3 = 0;  // final cut, applied by query execution

  bool operator==(const TierBudgets&) const = default;
};

// One facet bucket: a metadata value and the number of hits holding it.
struct FacetValue {
  std::string value;
  uint64_t count = 0;

  bool operator==(const FacetValue&) const = default;
};

// Facet counts of one metadata field, buckets in the order the facet computation made them.
struct FacetResult {
  std::string field;
  std::vector<FacetValue> values;

  bool operator==(const FacetResult&) const = default;
};

}  // namespace nyvalo::core
