#include "core/candidate_json.h"

#include "core/json_record.h"

namespace nyvalo::core {

Result<CandidateSet> read_candidate_set(json::Cursor& c) {
  using json::Presence;
  CandidateSet set;
  Status s = json::read_record(
      c, "CandidateSet",
      {
          {"ids", Presence::kRequired,
           [&](json::Cursor& cur) { return json::read_vector_into(cur, set.ids, json::read_u64); }},
          {"scores", Presence::kRequired,
           [&](json::Cursor& cur) {
             return json::read_vector_into(cur, set.scores, json::read_f32);
           }},
      });
  if (!s) return std::unexpected(std::move(s.error()));
  return set;
}

Result<CandidateSet> candidate_set_from_json(std::string_view text) {
  return json::read_document(text, [](json::Cursor& c) { return read_candidate_set(c); });
}

}  // namespace nyvalo::core
