#include "sdk/worker_threads.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>

namespace nyvalo::sdk {

namespace {

// Any thread-local of the module: its first use on a thread takes the module's whole block.
thread_local volatile int touched = 0;

}  // namespace

void prepare_worker_threads() {
  const int threads = tbb::this_task_arena::max_concurrency();
  std::atomic<int> arrived{0};
  tbb::task_arena arena(threads);
  arena.execute([&] {
    // One task per thread: each waits (briefly) until all have started, so no thread runs two.
    tbb::parallel_for(
        tbb::blocked_range<int>(0, threads, 1),
        [&](const tbb::blocked_range<int>&) {
          touched = 1;
          (void)std::uncaught_exceptions();  // the C++ runtime's per-thread exception record
          arrived.fetch_add(1, std::memory_order_relaxed);
          const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
          while (arrived.load(std::memory_order_relaxed) < threads && std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
          }
        },
        tbb::simple_partitioner());
  });
}

}  // namespace nyvalo::sdk
