/*
 * Encodes requests as compact JSON inside a length-prefixed frame and decodes worker responses.
 * request_json writes the body, request_frame puts the 4-byte little-endian length in front of it,
 * and decode_frame_length reads that length back on the receiving side. parse_response reads the
 * response object in one pass. When a "candidates" value comes before "status", it remembers where
 * that value sits and reads it afterwards from a second cursor once the tag says ok.
 */
#include "distributed/protocol.h"

#include <array>
#include <limits>
#include <type_traits>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "core/candidate_json.h"

namespace nyvalo::distributed {
namespace {

namespace json = base::json;

// Listed in the order of Tag's values and handed to read_enum, which turns the "status" text into
// a Tag.
constexpr std::array<std::string_view, 2> kStatusNames = {"ok", "error"};
enum class Tag : uint8_t { kOk, kError };

// A member's value left for later: where it starts, so it can be read once the tag is known.
struct DeferredValue {
  // Holds the cursor's position, depth and key end just after the "candidates" key. They are
  // copied into a fresh cursor so the value reads as if the reader had never moved on.
  size_t pos = 0;
  int depth = 0;
  size_t key_end = 0;
};

Result<std::optional<core::CandidateSet>> read_candidates(json::Cursor& c) {
  return json::read_optional<core::CandidateSet>(c, core::read_candidate_set);
}

}  // namespace

std::string request_json(const Request& request) {
  json::Writer w(json::Style::kCompact);
  w.begin_object();
  w.key("method");
  // Health writes only "method". A SegmentSearch adds table, segment, query and k after it, in
  // that order.
  std::visit(
      [&w](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, Request::Health>) {
          w.string("health");
        } else {
          w.string("segment_search");
          w.key("table");
          w.string(r.table);
          w.key("segment");
          w.u64(r.segment);
          w.key("query");
          w.string(r.query);
          w.key("k");
          w.u64(r.k);
        }
      },
      request.body);
  w.end_object();
  return w.take();
}

Result<std::string> request_frame(const Request& request) {
  const std::string body = request_json(request);
  if (body.size() > std::numeric_limits<uint32_t>::max()) return Err("RPC request too large");
  const auto n = static_cast<uint32_t>(body.size());
  std::string frame;
  frame.reserve(kFrameHeaderBytes + body.size());
  // Byte i holds bits 8i to 8i+7, so a 300-byte body gets the header 2C 01 00 00.
  for (size_t i = 0; i < kFrameHeaderBytes; ++i) frame.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  frame += body;
  return frame;
}

uint32_t decode_frame_length(const unsigned char header[kFrameHeaderBytes]) {
  // Undoes request_frame's prefix: header[0] is the lowest byte.
  return static_cast<uint32_t>(header[0]) | static_cast<uint32_t>(header[1]) << 8 |
         static_cast<uint32_t>(header[2]) << 16 | static_cast<uint32_t>(header[3]) << 24;
}

Result<Response> parse_response(std::string_view body) {
  json::Cursor c(body);
  NYVALO_TRY(json::begin_object(c, "internally tagged enum Response"));

  std::optional<Tag> status;
  std::optional<std::string> message;
  std::optional<core::CandidateSet> candidates;
  bool candidates_seen = false;
  std::optional<size_t> candidates_repeated_at;  // key end of a second "candidates"
  std::optional<DeferredValue> deferred;         // "candidates" met before "status"

  json::ListState state;
  std::string_view key;
  while (true) {
    Result<bool> more = json::next_member(c, state, key);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    if (key == "status") {
      if (status) return Err(json::error_text_at(c.text, c.key_end, "duplicate field `status`"));
      NYVALO_ASSIGN_OR_RETURN(status, json::read_enum<Tag>(c, "Response", kStatusNames));
    } else if (key == "message") {
      if (message) return Err(json::error_text_at(c.text, c.key_end, "duplicate field `message`"));
      NYVALO_ASSIGN_OR_RETURN(message, json::read_string(c));
    } else if (key == "candidates" && status != Tag::kError) {
      // Listed for an ok answer only; an error answer ignores it like any unknown key.
      if (candidates_seen) {
        // While the tag is still unknown, a second "candidates" is only recorded and skipped,
        // because an error answer would ignore it. It fails later only if the tag turns out to be
        // ok.
        if (status == Tag::kOk) {
          return Err(json::error_text_at(c.text, c.key_end, "duplicate field `candidates`"));
        }
        candidates_repeated_at = c.key_end;
        NYVALO_TRY(json::skip_value(c));
        continue;
      }
      candidates_seen = true;
      if (status == Tag::kOk) {
        NYVALO_ASSIGN_OR_RETURN(candidates, read_candidates(c));
      } else {
        // The tag is not known yet, so the value is skipped and its start is saved. An ok tag
        // later reads it from there; an error tag leaves it unread.
        deferred = DeferredValue{c.pos, c.depth, c.key_end};
        NYVALO_TRY(json::skip_value(c));
      }
    } else {
      NYVALO_TRY(json::skip_value(c));
    }
  }

  if (!status) return json::fail(c, "missing field `status`");
  Response response;
  if (*status == Tag::kError) {
    if (!message) return json::fail(c, "missing field `message`");
    response.body = Response::Error{std::move(*message)};
  } else {
    if (candidates_repeated_at) {
      return Err(json::error_text_at(c.text, *candidates_repeated_at, "duplicate field `candidates`"));
    }
    // For {"candidates":[...],"status":"ok"}, the loop ends with deferred set. A new cursor over
    // the same body, placed at the saved spot, then reads the value.
    if (deferred) {
      json::Cursor at(body);
      at.pos = deferred->pos;
      at.depth = deferred->depth;
      at.key_end = deferred->key_end;
      NYVALO_ASSIGN_OR_RETURN(candidates, read_candidates(at));
    }
    response.body = Response::Ok{message ? std::move(*message) : std::string(), std::move(candidates)};
  }
  // Checked for both tags, so text after the object fails even an error answer.
  NYVALO_TRY(json::expect_end(c));
  return response;
}

}  // namespace nyvalo::distributed
