// The engine's optional handle to the cluster's worker databases.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/result.h"
#include "core/candidate.h"
#include "distributed/config.h"
#include "distributed/rpc.h"

namespace nyvalo::distributed {

// Built once with the engine from the configuration file and kept for its life; the engine
// holds none when no configuration was read. Its configuration never changes.
struct ClusterClient {
  ClusterConfig config;

  // A client exactly when ClusterConfig::from_env gives a configuration. Silent on failure.
  static std::optional<ClusterClient> from_env();

  // Runs the segment fan-out (Coordinator::search_segments) over the configured workers:
  // `k` candidates wanted per segment, `segments` searched in the given order. The engine uses
  // the default time-outs.
  Result<core::CandidateSet> segment_bm25_search(std::string_view table, std::string_view query, size_t k,
                                                 std::span<const uint32_t> segments,
                                                 const rpc::Timeouts& timeouts = {}) const;
};

}  // namespace nyvalo::distributed
