// The segment scheduler of the retrieval pipeline: one search per segment, serially or on the
// process's shared worker pool inside an arena limited to the table's segment workers, answers
// combined in segment order whatever the scheduling; the append and the best-k cut of combined
// lists; and the one-write diagnostic line every pipeline step reports its failures with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/diagnostic.h"
#include "core/candidate.h"

namespace nyvalo::engine {

// Room the combined list of a segment step reserves up front.
inline constexpr size_t kMergedSegmentReserve = 1024;

using base::write_diagnostic_line;

// The text of the exception in flight (for catch (...) blocks).
std::string current_exception_text();

// Runs task(i) for every i in 0..count-1 on the process's worker pool, inside a task arena of at
// most `threads` threads. Arenas are kept per size for the life of the process, so searches never
// start threads of their own; work nested inside a task (a parallel posting search) joins the
// same pool by helping. `task` must not throw.
void run_on_worker_pool(size_t threads, size_t count, const std::function<void(size_t)>& task);

// Runs `side` as a task of the same pool and arena while the calling thread runs `main`, and
// returns once both are done; with fewer than two threads, `side` then `main` on the calling
// thread. Neither may throw.
void run_beside_on_worker_pool(size_t threads, const std::function<void()>& side, const std::function<void()>& main);

// Segment-by-segment search. Holds the one setting `workers` (the table's segment-worker count);
// a value is made per call.
struct SegmentScheduler {
  size_t workers = 1;

  // Searches segments 0..max(segment_count, 1)-1 with search(s) and appends the answers in
  // segment order. Parallel (on the worker pool, at most `workers` threads) only when workers > 1,
  // `parallel` and segment_count > 1. A search that throws answers nothing for its segment and
  // reports "nyvalo: segment search failed seg={}: {}". The result is neither sorted nor cut.
  core::CandidateSet run_for_segments(uint32_t segment_count, bool parallel,
                                      const std::function<core::CandidateSet(uint32_t)>& search) const;

  // Appends every pair of `local` to `combined`, in order.
  static void merge_local(core::CandidateSet& combined, core::CandidateSet&& local);

  // Keeps the best k: scores descending, equal or NaN scores by ascending id (NaN after every
  // number), stable. A list of at most k pairs is left as it is.
  static void local_top_k(core::CandidateSet& candidates, size_t k);
};

}  // namespace nyvalo::engine
