// JSON form of a CandidateSet: {"ids": [...], "scores": [...]} in any key order, or the array
// [ids, scores]. Only read by the system (a remote reply carries one); the two lists are not
// compared in length.
#pragma once

#include <string_view>

#include "core/candidate.h"
#include "core/record_json.h"

namespace nyvalo::core {

// Both keys required.
constexpr auto json_fields(base::json::Tag<CandidateSet>) {
  using namespace base::json::fields;
  return record("CandidateSet",
                required("ids", &CandidateSet::ids),
                required("scores", &CandidateSet::scores));
}

// Reads the set at the cursor (for a set embedded in a larger message).
Result<CandidateSet> read_candidate_set(base::json::Cursor& c);

// Reads a whole JSON text holding one set.
Result<CandidateSet> candidate_set_from_json(std::string_view text);

}  // namespace nyvalo::core
