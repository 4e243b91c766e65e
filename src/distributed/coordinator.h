// The fan-out of one segment BM25 search: one request per segment, to the worker chosen by the
// segment's number, and the merge of the answers into one ranked list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.h"
#include "core/candidate.h"
#include "distributed/config.h"
#include "distributed/rpc.h"

namespace nyvalo::distributed {

// A view of a configuration for one call; owns nothing (the configuration and the time-outs
// must outlive it).
struct Coordinator {
  const ClusterConfig& config;
  const rpc::Timeouts& timeouts;

  // Asks segment s of `segments` (in the given order, one exchange after another) of worker
  // s mod n for its best `k` candidates, merges at most 4·k pairs in reply order, sorts them by
  // score (descending, ties by ascending id) and answers the first k. The first failed exchange,
  // error answer or reply with fewer scores than ids ends the call with its message; later
  // segments are not asked. No segments or no workers: an empty set, nothing sent.
  Result<core::CandidateSet> search_segments(std::string_view table, std::string_view query, size_t k,
                                             std::span<const uint32_t> segments) const;
};

}  // namespace nyvalo::distributed
