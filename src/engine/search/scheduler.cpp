/*
 * Runs work on TBB's shared thread pool under an arena sized to a thread limit, and gathers
 * per-segment search answers. run_on_worker_pool and run_beside_on_worker_pool run inline on the
 * calling thread when fewer than two threads are allowed. SegmentScheduler::run_for_segments calls
 * the search once per segment, turns a thrown exception into an empty answer plus a diagnostic
 * line, and concatenates the answers. local_top_k cuts a list to its best k.
 */
#include "engine/search/scheduler.h"

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <numeric>
#include <utility>

#include "base/text_format.h"
#include "engine/index_build/build_settings.h"

namespace nyvalo::engine {

namespace {

// Arenas by thread limit, built on first use and kept: an arena owns no threads, it only limits
// how many of the shared pool's threads may work for it.
tbb::task_arena& arena_for(size_t threads) {
  // The mutex guards the static map; unique_ptr keeps each arena's address fixed as the map grows,
  // so returned references stay valid for the life of the program.
  static std::mutex mutex;
  static std::map<size_t, std::unique_ptr<tbb::task_arena>> arenas;
  const std::scoped_lock lock(mutex);
  std::unique_ptr<tbb::task_arena>& slot = arenas[threads];
  if (!slot) slot = std::make_unique<tbb::task_arena>(static_cast<int>(threads));
  return *slot;
}

}  // namespace

// Works only inside a catch handler: it rethrows the exception being handled in order to classify
// it.
std::string current_exception_text() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

void run_on_worker_pool(size_t threads, size_t count, const std::function<void(size_t)>& task) {
  // The request is clamped to 1..256, then capped by within_thread_limit.
  threads = persist::within_thread_limit(std::clamp<size_t>(threads, 1, 256));
  // With fewer than two threads or tasks, tasks run inline in index order.
  if (threads < 2 || count < 2) {
    for (size_t i = 0; i < count; ++i) task(i);
    return;
  }
  arena_for(threads).execute([&] {
    // simple_partitioner splits the range down to single indices, so each task index can go to any
    // worker.
    tbb::parallel_for(size_t{0}, count, [&](size_t i) { task(i); }, tbb::simple_partitioner());
  });
}

void run_beside_on_worker_pool(size_t threads, const std::function<void()>& side, const std::function<void()>& main) {
  threads = persist::within_thread_limit(std::clamp<size_t>(threads, 1, 256));
  if (threads < 2) {
    side();
    main();
    return;
  }
  // side runs as a task while main runs on the calling thread; group.wait() keeps the captured
  // references alive until side finishes.
  arena_for(threads).execute([&] {
    tbb::task_group group;
    group.run([&] { side(); });
    main();
    group.wait();
  });
}

core::CandidateSet SegmentScheduler::run_for_segments(
    uint32_t segment_count, bool parallel, const std::function<core::CandidateSet(uint32_t)>& search) const {
  // A segment_count of 0 still calls search once, for segment 0.
  const uint32_t n = std::max<uint32_t>(segment_count, 1);
  std::vector<core::CandidateSet> answers(n);
  auto one = [&](size_t s) {
    try {
      answers[s] = search(static_cast<uint32_t>(s));
    } catch (...) {
      // A failed segment contributes nothing, and the other segments are still merged.
      answers[s] = {};
      write_diagnostic_line(base::format_text("nyvalo: segment search failed seg={}: {}", s, current_exception_text()));
    }
  };
  // The work runs in parallel only with more than one worker, the caller's consent and more than
  // one segment.
  if (workers > 1 && parallel && segment_count > 1) {
    run_on_worker_pool(workers, n, one);
  } else {
    for (size_t s = 0; s < n; ++s) one(s);
  }
  core::CandidateSet combined = core::CandidateSet::with_capacity(kMergedSegmentReserve);
  // Answers are gathered by segment index, so the concatenation order does not depend on thread
  // timing; nothing is sorted or deduplicated here.
  for (core::CandidateSet& answer : answers) merge_local(combined, std::move(answer));
  return combined;
}

void SegmentScheduler::merge_local(core::CandidateSet& combined, core::CandidateSet&& local) {
  const size_t n = local.size();
  combined.ids.insert(combined.ids.end(), local.ids.begin(), local.ids.begin() + static_cast<ptrdiff_t>(n));
  combined.scores.insert(combined.scores.end(), local.scores.begin(), local.scores.begin() + static_cast<ptrdiff_t>(n));
  local = {};
}

void SegmentScheduler::local_top_k(core::CandidateSet& candidates, size_t k) {
  const size_t n = candidates.size();
  // When n <= k, the list is left exactly as it was, unsorted.
  if (n <= k) return;
  if (k == 0) {
    candidates = {};
    return;
  }
  // Total-order key: descending score (NaN after every number), then ascending id, then position
  // (stable). Select the best k, then sort only those.
  struct Key {
    uint32_t score;  // larger first
    uint64_t id;
    uint32_t pos;
  };
  std::vector<Key> keys(n);
  for (size_t i = 0; i < n; ++i) {
    keys[i] = {core::score_order_key(candidates.scores[i], true), candidates.ids[i], static_cast<uint32_t>(i)};
  }
  auto better = [](const Key& a, const Key& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.id != b.id) return a.id < b.id;
    return a.pos < b.pos;
  };
  // nth_element puts the best k keys first and only those are sorted, costing about n + k log k;
  // for n = 5 and k = 2, just two keys are sorted.
  std::nth_element(keys.begin(), keys.begin() + static_cast<ptrdiff_t>(k - 1), keys.end(), better);
  std::sort(keys.begin(), keys.begin() + static_cast<ptrdiff_t>(k), better);
  core::CandidateSet kept = core::CandidateSet::with_capacity(k);
  // pos indexes the original arrays, because the keys were reordered.
  for (size_t i = 0; i < k; ++i) kept.push(candidates.ids[keys[i].pos], candidates.scores[keys[i].pos]);
  candidates = std::move(kept);
}

}  // namespace nyvalo::engine
