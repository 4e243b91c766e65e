// The cluster's wire messages: requests the client sends and the responses workers answer,
// each carried in one frame (a 4-byte little-endian body length, then one compact JSON value).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "core/candidate.h"

namespace nyvalo::distributed {

// Bytes of the length prefix in front of every frame body.
inline constexpr size_t kFrameHeaderBytes = 4;
// The longest response body a client accepts (64 MiB); one byte more is refused unread.
inline constexpr uint32_t kMaxResponseBytes = 64u << 20;

// A message to a worker, tagged by "method". Only SegmentSearch is ever sent.
struct Request {
  struct Health {
    bool operator==(const Health&) const = default;
  };
  // Search one segment (its index in the table's manifest, from 0) for at most k candidates.
  struct SegmentSearch {
    std::string table;
    uint32_t segment = 0;
    std::string query;
    uint32_t k = 0;
    bool operator==(const SegmentSearch&) const = default;
  };

  std::variant<Health, SegmentSearch> body;
};

// A worker's answer, tagged by "status" ("ok" or "error"). An Error is an answer, not a failed
// exchange: the caller decides what it means.
struct Response {
  struct Ok {
    std::string message;                             // empty when absent
    std::optional<core::CandidateSet> candidates;    // none when absent or null
  };
  struct Error {
    std::string message;
  };

  std::variant<Ok, Error> body;
};

// The request as compact JSON, keys in the fixed order ("method" first).
std::string request_json(const Request& request);

// The whole frame of a request: length prefix and body in one buffer, so both leave in one
// write. Fails when the body does not fit the 32-bit length.
Result<std::string> request_frame(const Request& request);

// The body length a frame header announces.
uint32_t decode_frame_length(const unsigned char header[kFrameHeaderBytes]);

// Reads one response body: one JSON object, only white space after it. The "status" tag may
// stand anywhere among the keys; unknown keys are skipped; listed keys given twice and missing
// required keys are refused with the JSON reader's texts. Candidate ids are read exactly as
// 64-bit integers, scores as 32-bit floats, straight into the set's lists; the lists are not
// compared in length here.
Result<Response> parse_response(std::string_view body);

}  // namespace nyvalo::distributed
