#include "core/candidate_json.h"

#include "base/json_record.h"

namespace nyvalo::core {

Result<CandidateSet> read_candidate_set(base::json::Cursor& c) {
  using base::json::Presence;
  CandidateSet set;
  Status s = base::json::read_record(
      c, "CandidateSet",
      {
          {"ids", Presence::kRequired,
           [&](base::json::Cursor& cur) { return base::json::read_vector_into(cur, set.ids, base::json::read_u64); }},
          {"scores", Presence::kRequired,
           [&](base::json::Cursor& cur) {
             return base::json::read_vector_into(cur, set.scores, base::json::read_f32);
           }},
      });
  if (!s) return std::unexpected(std::move(s.error()));
  return set;
}

Result<CandidateSet> candidate_set_from_json(std::string_view text) {
  return base::json::read_document(text, [](base::json::Cursor& c) { return read_candidate_set(c); });
}

}  // namespace nyvalo::core
