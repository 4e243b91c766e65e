/*
 * Out-of-line entry points that pass CandidateSet reading to the generic record reader, which is
 * driven by the json_fields list in the header.
 */
#include "core/candidate_json.h"

namespace nyvalo::core {

Result<CandidateSet> read_candidate_set(base::json::Cursor& c) { return read_json_as<CandidateSet>(c); }

Result<CandidateSet> candidate_set_from_json(std::string_view text) {
  return from_json_text<CandidateSet>(text);
}

}  // namespace nyvalo::core
