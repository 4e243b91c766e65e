// Reading a CandidateSet from its JSON form: {"ids": [...], "scores": [...]} in any key order,
// or the array [ids, scores].
#pragma once

#include <string_view>

#include "core/candidate.h"
#include "base/json_reader.h"
#include "base/result.h"

namespace nyvalo::core {

// Reads the set at the cursor (for a set embedded in a larger message). The two lists are
// not compared in length.
Result<CandidateSet> read_candidate_set(base::json::Cursor& c);

// Reads a whole JSON text holding one set.
Result<CandidateSet> candidate_set_from_json(std::string_view text);

}  // namespace nyvalo::core
