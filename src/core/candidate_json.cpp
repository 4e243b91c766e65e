#include "core/candidate_json.h"

namespace nyvalo::core {
Result<CandidateSet> read_candidate_set(json::Cursor&) { return Err("not implemented"); }
Result<CandidateSet> candidate_set_from_json(std::string_view) { return Err("not implemented"); }
}  // namespace nyvalo::core
