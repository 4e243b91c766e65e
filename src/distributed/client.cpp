/*
 * Builds the cluster client from the environment's configuration and forwards segment BM25
 * searches to a Coordinator made for each call from that configuration and the given time-outs.
 */
#include "distributed/client.h"

#include "distributed/coordinator.h"

namespace nyvalo::distributed {

std::optional<ClusterClient> ClusterClient::from_env() {
  std::optional<ClusterConfig> config = ClusterConfig::from_env();
  if (!config) return std::nullopt;
  // Moves the parsed configuration into the client instead of copying it.
  return ClusterClient{std::move(*config)};
}

Result<core::CandidateSet> ClusterClient::segment_bm25_search(std::string_view table, std::string_view query, size_t k,
                                                              std::span<const uint32_t> segments,
                                                              const rpc::Timeouts& timeouts) const {
  return Coordinator{config, timeouts}.search_segments(table, query, k, segments);
}

}  // namespace nyvalo::distributed
