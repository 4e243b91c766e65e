#include "distributed/coordinator.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <variant>

namespace nyvalo::distributed {
namespace {

// The most pairs merged from all replies: 4·k, or none when that does not fit a size.
std::optional<size_t> merge_limit(size_t k) {
  if (k > std::numeric_limits<size_t>::max() / 4) return std::nullopt;
  return 4 * k;
}

// Pairs reserved up front: min(k · |segments|, 4·k) without overflow, and never more than a
// modest amount (a huge k must not claim memory before any reply arrives; the lists grow
// as pairs come).
size_t initial_capacity(size_t k, size_t segment_count) {
  constexpr size_t kMaxReserved = size_t{1} << 16;
  size_t wanted = k;
  if (segment_count <= 4) {
    wanted = segment_count != 0 && k > std::numeric_limits<size_t>::max() / segment_count
                 ? std::numeric_limits<size_t>::max()
                 : k * segment_count;
  } else {
    wanted = merge_limit(k).value_or(std::numeric_limits<size_t>::max());
  }
  return std::min(wanted, kMaxReserved);
}

}  // namespace

Result<core::CandidateSet> Coordinator::search_segments(std::string_view table, std::string_view query, size_t k,
                                                        std::span<const uint32_t> segments) const {
  core::CandidateSet result = core::CandidateSet::with_capacity(initial_capacity(k, segments.size()));
  const size_t worker_count = config.workers.size();
  if (!segments.empty() && worker_count != 0) {
    const std::optional<size_t> limit = merge_limit(k);
    Request request{Request::SegmentSearch{std::string(table), 0, std::string(query), static_cast<uint32_t>(k)}};
    auto& search = std::get<Request::SegmentSearch>(request.body);
    for (const uint32_t segment : segments) {
      const WorkerNode& worker = config.workers[segment % worker_count];
      search.segment = segment;
      NYVALO_ASSIGN_OR_RETURN(Response response, rpc::call(worker.addr, request, timeouts));
      if (auto* error = std::get_if<Response::Error>(&response.body)) return Err(std::move(error->message));
      const auto& ok = std::get<Response::Ok>(response.body);
      if (!ok.candidates) continue;
      const core::CandidateSet& reply = *ok.candidates;
      if (reply.scores.size() < reply.ids.size()) {
        return Err("worker " + worker.addr + " answered " + std::to_string(reply.scores.size()) + " scores for " +
                   std::to_string(reply.ids.size()) + " ids of segment " + std::to_string(segment));
      }
      for (size_t i = 0; i < reply.ids.size(); ++i) {
        if (limit && result.ids.size() >= *limit) break;
        result.push(reply.ids[i], reply.scores[i]);
      }
    }
  }
  result.sort_by_score(/*descending=*/true);
  if (result.ids.size() > k) {
    result.ids.resize(k);
    result.scores.resize(k);
  }
  return result;
}

}  // namespace nyvalo::distributed
